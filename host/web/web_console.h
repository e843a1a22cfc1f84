// The web console on a running poll loop: the board fed from the loop's rounds, the
// server answering from it on the loop's own event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_board.h"
#include "loop_observer.h"
#include "poll_loop.h"
#include "register_map.h"
#include "web_server.h"

/// The web console's files: beside an installed program (../share/qrx-tq8031/web), else
/// a build's (../web from its bin folder).
std::string DefaultWebRoot();

/// The warning the host logs at start when the console is served over plain HTTP beyond
/// loopback (passwords cross the network unencrypted); empty when there is none.
std::string PlainHttpWarning(const ListenAddress& address, bool tls);

class WebConsole : public LoopObserver {
 public:
  /// `ports`: each device's port as its plan names it, in the loop's order.
  WebConsole(PollLoop& loop, const std::vector<std::string>& ports, WebSources sources);

  /// Listens on `listen` (refused beyond loopback without logins) with the files of
  /// `root`, over HTTPS when `access` names a certificate and key; false and `error`
  /// naming why not.
  bool Start(const std::string& listen, const WebAccess& access, const std::string& root,
             std::string& error);
  void Stop() { server_->Stop(); }
  std::uint16_t Port() const { return server_->Port(); }

  /// What device `index`'s records hold: the layout its module reads them by and its
  /// register map (null: none). Before Start.
  void SetRecordShape(std::size_t index, const regmap::RecordLayout& layout,
                      std::shared_ptr<const regmap::RegisterMap> map);
  /// The device named `device` published a record (on the loop's thread).
  void NoteRecord(const std::string& device, int record_id, const unsigned char* bytes,
                  std::size_t len);

  void OnRoundEnd(const RoundEnd& end) override;

 private:
  struct RecordShape {
    std::optional<regmap::RecordLayout> layout;
    std::shared_ptr<const regmap::RegisterMap> map;
    std::unique_ptr<regmap::RecordValues> values;  ///< decodes the records' events
  };
  std::string RecordMembers(std::size_t index) const;

  static std::vector<BoardDevice> DevicesOf(const PollLoop& loop,
                                            const std::vector<std::string>& ports);

  struct Quantiles {
    std::uint64_t count = 0;  ///< the turnarounds they were worked out from
    double median = 0, p99 = 0;
  };

  PollLoop& loop_;
  DeviceBoard board_;
  std::vector<Quantiles> turnaround_;  ///< by the devices' places in the loop
  std::vector<RecordShape> shapes_;    ///< by the devices' places in the loop
  std::unique_ptr<WebServer> server_;
};

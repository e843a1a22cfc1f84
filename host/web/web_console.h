// The web console on a running poll loop: the board fed from the loop's rounds, the
// server answering from it on the loop's own event loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device_board.h"
#include "loop_observer.h"
#include "poll_loop.h"
#include "web_server.h"

/// The web console's files: beside an installed program (../share/qrx-tq8031/web), else
/// a build's (../web from its bin folder).
std::string DefaultWebRoot();

class WebConsole : public LoopObserver {
 public:
  /// `ports`: each device's port as its plan names it, in the loop's order.
  WebConsole(PollLoop& loop, const std::vector<std::string>& ports, WebSources sources);

  /// Listens on `listen` (refused beyond loopback without logins) with the files of
  /// `root`; false and `error` naming why not.
  bool Start(const std::string& listen, const std::string& users_file, const std::string& root,
             std::string& error);
  void Stop() { server_->Stop(); }
  std::uint16_t Port() const { return server_->Port(); }

  void OnRoundEnd(const RoundEnd& end) override;

 private:
  static std::vector<BoardDevice> DevicesOf(const PollLoop& loop,
                                            const std::vector<std::string>& ports);

  PollLoop& loop_;
  DeviceBoard board_;
  std::unique_ptr<WebServer> server_;
};

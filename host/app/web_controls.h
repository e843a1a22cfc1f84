// Controls by name, as the local socket and the web console take them: the device's
// register map and its module's controls turn a name and a value in engineering units into
// the device's request; and the web console's controls themselves: allowed by the site
// file's "remote_control" names, queued on the device's line, answered with the device's
// outcome and audited with the user's name. The event loop thread's only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audit_job.h"
#include "control_request.h"
#include "module_controls.h"
#include "poll_loop.h"
#include "refusal_limiter.h"
#include "register_map.h"
#include "web_server.h"

// What a device's controls by name are resolved through: its register map and its
// module's controls. A device without either takes controls by code only.
struct NamedControlTarget {
  std::shared_ptr<const regmap::RegisterMap> map;
  regmap::ControlTable controls;
};
using NamedControlTargets = std::map<std::string, NamedControlTarget>;

/// NAME VALUE of `device` turned into its request (and the byte it writes), then checked
/// as every request is; false and `reason` (escaped for the log) when it cannot be.
bool ResolveNamedFor(const NamedControlTargets& targets, const std::string& device,
                     const std::string& name, const std::string& value_text,
                     ControlRequest& control, int& byte, std::string& reason);

/// How the audit and the log name a user of the console: "web: user ann from 127.0.0.1".
std::string WebOrigin(const std::string& user, const std::string& address);

class WebControls {
 public:
  using Clock = std::chrono::steady_clock;
  using Reporter = std::function<void(const std::string&)>;
  using AuditSink = std::function<void(AuditJob)>;

  struct Device {
    std::string name;
    std::vector<std::string> allowed;  ///< the names the site file allows
  };

  /// How long a request waits for the device's outcome before it is answered without it.
  static constexpr std::chrono::seconds kOutcomeWait{60};

  /// `devices` in the board's order; `loop` outlives this.
  WebControls(PollLoop& loop, std::vector<Device> devices, NamedControlTargets targets,
              Reporter report, AuditSink audit);
  ~WebControls();
  WebControls(const WebControls&) = delete;
  WebControls& operator=(const WebControls&) = delete;

  /// WebSources::control.
  void Run(const WebControlRequest& request, WebControlDone done);
  /// What still waits is audited as interrupted and no longer answered (the server
  /// answers it); the refusals only counted are summarised.
  void Stop();

 private:
  struct Waiting {
    std::string device;
    int byte = 0;
    WebControlDone done;  ///< empty once the request was answered without its outcome
    EventLoop::TimerId timer = 0;
  };

  void Refuse(const WebControlRequest& request, const std::string& device, unsigned status,
              const std::string& reason, const WebControlDone& done);
  void Ended(std::uint64_t key, int result, const std::string& outcome, const std::string& text);
  void OutcomeOverdue(std::uint64_t key);
  void ArmSummaryTimer();
  void Summarise(const std::vector<RefusalLimiter::Summary>& ended);

  PollLoop& loop_;
  std::vector<Device> devices_;
  const NamedControlTargets targets_;
  Reporter report_;
  AuditSink audit_;
  std::uint64_t next_audit_key_;
  std::map<std::uint64_t, Waiting> waiting_;  ///< by audit key, until the outcome
  std::map<std::string, int> pending_;        ///< waiting controls by device
  RefusalLimiter refusals_;                   ///< by user
  EventLoop::TimerId summary_timer_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

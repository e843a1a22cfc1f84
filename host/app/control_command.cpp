// qrxhost control: one control request, through the running host's socket when one
// answers, else on the port itself when it is free.

#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "command_line_plan.h"
#include "commands.h"
#include "control_request.h"
#include "log.h"
#include "numbers.h"
#include "site.h"

namespace {

constexpr const char* kDefaultSocket = "/run/qrx/control.sock";
// The host answers once the device has: its own bound on that is a minute.
constexpr int kAnswerWaitMs = 75000;
constexpr std::size_t kMaxAnswer = 16384;

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool ParseJson(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::string why;
  try {
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &value, &why);
  } catch (const Json::Exception&) {
    return false;
  }
}

// The words after the device: CODE JSON (a first word that is a whole number is a code),
// or NAME VALUE for a control by name.
bool BuildRequest(const std::string& device, const std::string& first, const std::string& second,
                  Json::Value& line, std::optional<ControlRequest>& by_code, std::string& error) {
  line = Json::Value(Json::objectValue);
  line["device"] = device;
  long long code = 0;
  if (!ParseInt(first, INT_MIN, INT_MAX, code)) {
    line["name"] = first;
    line["value"] = second;
    return true;
  }
  std::string reason;
  Json::Value request;
  if (!CheckControlRequestText(second, reason) || !ParseJson(second, request)) {
    error = "control " + first + ": " + reason;
    return false;
  }
  line["code"] = static_cast<int>(code);
  line["request"] = request;
  by_code = ControlRequest{static_cast<int>(code), Compact(request)};
  return true;
}

enum class Reach { kAnswered, kNoHost, kFailed };

// Sends `line` to the host at `path` and reads its answer line.
Reach AskHost(const std::string& path, const std::string& line, std::string& answer,
              std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "--control-socket " + EscapeText(path) + ": the path is too long";
    return Reach::kFailed;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    return Reach::kFailed;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int why = errno;
    close(fd);
    error = "no host answers on " + EscapeText(path) + " (" + std::strerror(why) + ")";
    return why == ENOENT || why == ECONNREFUSED ? Reach::kNoHost : Reach::kFailed;
  }
  const std::string out = line + "\n";
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot send the request to " + EscapeText(path) + ": " + std::strerror(errno);
      close(fd);
      return Reach::kFailed;
    }
    sent += static_cast<std::size_t>(n);
  }
  answer.clear();
  char chunk[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, kAnswerWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      error = "the host on " + EscapeText(path) + " did not answer in time";
      break;
    }
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
    if (answer.find('\n') != std::string::npos || answer.size() > kMaxAnswer) break;
  }
  close(fd);
  const auto newline = answer.find('\n');
  if (newline == std::string::npos) {
    if (error.empty()) error = "the host on " + EscapeText(path) + " gave no answer line";
    return Reach::kFailed;
  }
  answer.resize(newline);
  return Reach::kAnswered;
}

/// The exit status for an outcome, as polling with --control gives it.
int StatusOfOutcome(const std::string& outcome) {
  if (outcome == "acknowledged") return kExitOk;
  if (outcome == "unknown" || outcome == "pending") return kExitControlUnknown;
  return kExitControlRefused;
}

int ReportAnswer(const std::string& answer, const Reporter& report) {
  Json::Value value;
  if (!ParseJson(answer, value) || !value.isObject() || !value["outcome"].isString()) {
    report("the host's answer is not understood: " + EscapeText(answer));
    return kExitFailure;
  }
  std::fprintf(stdout, "%s\n", answer.c_str());
  std::fflush(stdout);
  const std::string outcome = value["outcome"].asString();
  if (outcome != "acknowledged") {
    const Json::Value& why = value.isMember("reason") ? value["reason"] : value["text"];
    report("control " + EscapeText(outcome) +
           (why.isString() && !why.asString().empty() ? ": " + EscapeText(why.asString())
                                                      : std::string()));
  }
  return StatusOfOutcome(outcome);
}

// No host answers: the control goes on the port in one exchange of its own, as polling
// with --rounds 0 --control does (with --site, of its devices only DEVICE is configured).
// A port another program holds is that one's error.
int SendOnPort(const HostOptions& o, const std::string& device, const ControlRequest& request,
               const Reporter& report) {
  HostOptions poll;
  poll.port_path = o.port_path;
  poll.site_path = o.site_path;
  if (!o.site_path.empty()) poll.sole_device = device;
  poll.timeout_s = o.timeout_s;
  poll.rounds = 0;
  poll.controls = {request};
  poll.trace = "off";
  poll.trace_given = true;
  poll.control_socket = "off";
  poll.control_socket_given = true;
  poll.log_level = o.log_level;
  return RunPoll(poll, report);
}

// No host answers a control by name: it is resolved through the site file's device, its
// map and its module's controls, as the host would have. Only --site names a map.
// Its exit status: kExitOk with the request in `by_code`, or what the refusal is.
int ResolveBySite(const HostOptions& o, const std::string& device, const std::string& name,
                  const std::string& value, std::optional<ControlRequest>& by_code,
                  std::string& error) {
  if (o.site_path.empty()) {
    error += "; a control by name needs --site FILE, whose device has a register map";
    return kExitFailure;
  }
  const std::string no_host = error;
  SitePlan plan;
  if (!PlanFromSiteFile(o.site_path, plan, error)) return kExitFailure;
  for (const DevicePlan& d : plan.devices) {
    if (d.name != device) continue;
    ControlRequest request{0, {}};
    if (!ResolveControlByName(d, name, value, request, error)) return kExitControlRefused;
    by_code = std::move(request);
    error = no_host;
    return kExitOk;
  }
  error = o.site_path + ": no device \"" + EscapeText(device) + "\"";
  return kExitFailure;
}

}  // namespace

int RunControl(const HostOptions& o, const Reporter& report) {
  const bool by_site = !o.site_path.empty();
  const std::vector<std::string>& w = o.control_words;
  const std::string device = by_site ? w[0] : NameOfPort(o.port_path);
  Json::Value line;
  std::optional<ControlRequest> by_code;
  std::string error;
  if (!BuildRequest(device, w[by_site ? 1 : 0], w[by_site ? 2 : 1], line, by_code, error)) {
    report(error);
    return kExitUsage;
  }
  const std::string path = o.control_socket_given ? o.control_socket : kDefaultSocket;
  std::string answer;
  switch (AskHost(path, Compact(line), answer, error)) {
    case Reach::kAnswered:
      return ReportAnswer(answer, report);
    case Reach::kFailed:
      report(error);
      return kExitFailure;
    case Reach::kNoHost:
      break;
  }
  if (!by_code) {
    const int status =
        ResolveBySite(o, device, w[by_site ? 1 : 0], w[by_site ? 2 : 1], by_code, error);
    if (status != kExitOk) {
      report(error);
      return status;
    }
  }
  LogInfo(error + ": sending to " + EscapeText(device) + " directly");
  return SendOnPort(o, device, *by_code,
                    [&](const std::string& message) { report(message + " (and " + error + ")"); });
}

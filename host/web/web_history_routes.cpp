// A device's records from the history and the audit of its controls, both read off the
// loop: GET /api/devices/NAME/records and GET /api/devices/NAME/audit.
#include <chrono>
#include <utility>

#include "history.h"
#include "records_query.h"
#include "web_json.h"
#include "web_server_impl.h"

namespace {

constexpr char kNoHistory[] = "this host keeps no history";

WebAnswer JsonAnswer(unsigned status, std::string body) {
  return WebAnswer{status, std::move(body), "application/json; charset=utf-8", {}};
}

}  // namespace

struct WebServer::Impl::HistoryReading {
  std::string path;
  std::unique_ptr<HistoryStore> store;

  // On the worker's thread. An answer of 500 (the file could not be read) drops the
  // connection, so that the next query opens the file afresh.
  WebAnswer Answer(const std::function<WebAnswer(HistoryStore&)>& read) {
    if (!store) {
      std::string error;
      // The polling host checked the file when it opened it; reading all of a large
      // history again would keep the first query waiting for seconds.
      store = HistoryStore::OpenForReading(path, error, HistoryStore::OpenCheck::kNone);
      if (!store) return JsonAnswer(500, ErrorJson(error));
    }
    WebAnswer answer = read(*store);
    if (answer.status >= 500) store.reset();
    return answer;
  }
};

void WebServer::SetRecordMap(std::size_t index, std::shared_ptr<const regmap::RegisterMap> map) {
  auto& maps = impl_->record_maps;
  if (index >= maps.size()) maps.resize(index + 1);
  maps[index] = std::move(map);
}

MHD_Result WebServer::Impl::QueryHistory(MHD_Connection* c, RequestState& state,
                                         std::function<WebAnswer(HistoryStore& history)> read) {
  if (!history_reading) {
    history_reading = std::make_shared<HistoryReading>();
    history_reading->path = sources.history_path;
  }
  return Defer(
      c, state, [this, reading = history_reading, read = std::move(read)](AnswerDone done) {
        const bool posted = queries.Post([reading, read, done]() -> OffLoopWorker::Completion {
          auto answer = std::make_shared<WebAnswer>(reading->Answer(read));
          return [done, answer] { done(std::move(*answer)); };
        });
        if (posted) return;
        WebAnswer busy =
            JsonAnswer(503, ErrorJson("too many history queries at once; try again later"));
        busy.headers.emplace_back("Retry-After", "1");
        done(std::move(busy));
      });
}

MHD_Result WebServer::Impl::Records(MHD_Connection* c, RequestState& state, std::size_t device) {
  if (sources.history_path.empty()) return SendError(c, 404, kNoHistory);
  const RecordsArguments args{Argument(c, "since"), Argument(c, "until"), Argument(c, "names"),
                              Argument(c, "limit")};
  std::shared_ptr<const regmap::RegisterMap> map =
      device < record_maps.size() ? record_maps[device] : nullptr;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  RecordsRequest request;
  std::string why;
  if (!ParseRecordsRequest(args, now, MachineLocalMidnight, map.get(), request, why)) {
    return SendError(c, 400, why);
  }
  return QueryHistory(
      c, state, [name = board.Entries()[device].device.name, map, request](HistoryStore& h) {
        ThinnedRecords rows;
        std::string error;
        // A row that cannot be used is left out, never shown as data.
        const auto skip = [](int64_t, const std::string&) { return true; };
        if (!h.ReadThinned(name, request.since, request.until, request.limit, rows, skip, error)) {
          return JsonAnswer(500, ErrorJson(error));
        }
        return JsonAnswer(200, RecordsJson(name, rows, map.get(), request.entries));
      });
}

MHD_Result WebServer::Impl::Audit(MHD_Connection* c, RequestState& state, std::size_t device) {
  if (sources.history_path.empty()) return SendError(c, 404, kNoHistory);
  std::uint64_t limit = 0;
  std::string why;
  if (!ParseLimit(Argument(c, "limit"), "limit", kDefaultAuditLimit, kMaxAuditLimit, limit, why)) {
    return SendError(c, 400, why);
  }
  if (!sources.audit) return SendJson(c, 200, AuditJson({}));
  return QueryHistory(
      c, state,
      [audit = sources.audit, name = board.Entries()[device].device.name, limit](HistoryStore& h) {
        std::vector<AuditLine> lines;
        std::string error;
        if (!audit(h, name, static_cast<std::size_t>(limit), lines, error)) {
          return JsonAnswer(500, ErrorJson(error));
        }
        return JsonAnswer(200, AuditJson(lines));
      });
}

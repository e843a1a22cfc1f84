// A device's records from the history and the audit of its controls, both read off the
// loop: GET /api/devices/NAME/records and GET /api/devices/NAME/audit.
#include "web_json.h"
#include "web_server_impl.h"

MHD_Result WebServer::Impl::Records(MHD_Connection* c, RequestState&, std::size_t) {
  return SendError(c, 501, "the records query is not served yet");
}

MHD_Result WebServer::Impl::Audit(MHD_Connection* c, RequestState&, std::size_t) {
  return SendError(c, 501, "the audit query is not served yet");
}

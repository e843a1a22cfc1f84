// A control from the web console: POST /api/devices/NAME/control.
#include "web_json.h"
#include "web_server_impl.h"

MHD_Result WebServer::Impl::PostControl(MHD_Connection* c, RequestState&, std::size_t,
                                        const AuthDecision&) {
  return SendError(c, 501, "controls from the web console are not served by this host yet");
}

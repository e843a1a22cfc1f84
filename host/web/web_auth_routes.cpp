// The web console's logins: POST /api/login, POST /api/logout and GET /api/session.
#include "web_json.h"
#include "web_server_impl.h"

MHD_Result WebServer::Impl::Login(MHD_Connection* c, RequestState&) {
  return SendError(c, 501, "logins are not served by this host yet");
}

MHD_Result WebServer::Impl::Logout(MHD_Connection* c, const AuthDecision&) {
  return SendError(c, 501, "logins are not served by this host yet");
}

MHD_Result WebServer::Impl::Session(MHD_Connection* c) {
  return SendJson(c, 200, SessionJson(tls, PeerIsLoopback(c)));
}

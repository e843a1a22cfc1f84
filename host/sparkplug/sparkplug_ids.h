// What may stand as a Sparkplug B group, edge node or device id: a topic level of its
// own. Apart from the session, so that the site's check needs nothing of the payloads.
#pragma once

#include <string>

namespace sparkplug {

/// Why `id` cannot be a group, edge node or device id (empty, longer than 64 bytes, or
/// holding '/', '+' or '#', which would change the topic, or a control character); empty
/// when it can.
std::string IdProblem(const std::string& id);

}  // namespace sparkplug

#include "site_schema.h"

#include <cfloat>
#include <climits>
#include <cstdint>

#include "numbers.h"
#include "serial_port.h"

namespace {

const SchemaNode kText = TextNode();
const SchemaNode kAnyText = TextNode(false);
const SchemaNode kFlag = BoolNode();
const SchemaNode kAnyObject = AnyObjectNode();

// "comment": free text for whoever edits the file, at every level that has members.
const SchemaMember kComment{"comment", &kAnyText};

const SchemaNode kDataId = IntegerNode(0, UINT32_MAX);
const SchemaNode kControlCode = IntegerNode(INT_MIN, INT_MAX);
const SchemaNode kRequest = OneOfNode({&kAnyObject, &kAnyText}, "an object or a text");
const SchemaNode kCodedControl =
    ObjectNode({{"code", &kControlCode, true}, {"request", &kRequest, true}});
// A control by the name of a writable entry of the device's register map, with a value
// in the entry's engineering units.
const SchemaNode kEntryName = TextNode();
const SchemaNode kEngineeringValue = [] {
  SchemaNode node = NumberNode(-DBL_MAX, DBL_MAX);
  node.description = "a number";
  return node;
}();
const SchemaNode kNamedControl =
    ObjectNode({{"name", &kEntryName, true}, {"value", &kEngineeringValue, true}});
const SchemaNode kControl = OneOfNode({&kCodedControl, &kNamedControl},
                                      "an object {\"code\", \"request\"} or {\"name\", \"value\"}");
const SchemaNode kControls = ArrayNode(&kControl);

// Remote control over MQTT: the codes a device takes, each with its signals.
const SchemaNode kSignalIds = ArrayNode(&kText, true);
const SchemaNode kRemoteCodeRule =
    ObjectNode({{"code", &kControlCode, true}, {"signal_ids", &kSignalIds, true}});
// Requests by name: the writable entries of the device's register map they may name.
const SchemaNode kEntryNames = ArrayNode(&kEntryName, true);
const SchemaNode kRemoteNameRule = ObjectNode({{"names", &kEntryNames, true}});
const SchemaNode kRemoteRule = OneOfNode({&kRemoteCodeRule, &kRemoteNameRule},
                                         "an object {\"code\", \"signal_ids\"} or {\"names\"}");
const SchemaNode kRemoteControl = ArrayNode(&kRemoteRule);

const SchemaNode kDevice = ObjectNode(
    {
        {"name", &kText},
        {"port", &kText, true},
        {"module", &kText},
        {"data_id", &kDataId, true},
        {"config", &kAnyObject},  // the device's own: the module judges it
        {"config_file", &kText},
        {"controls", &kControls},
        {"map", &kText},  // a register map file
        {"remote_control", &kRemoteControl},
        kComment,
    },
    {{"config", "config_file"}});
const SchemaNode kDevices = ArrayNode(&kDevice);

const SchemaNode kDelayMs = IntegerNode(0, Rs485Settings::kMaxDelayMs);
const SchemaNode kRs485 = ObjectNode({
    {"enabled", &kFlag},
    {"rts_on_send", &kFlag},
    {"rts_after_send", &kFlag},
    {"delay_before_send_ms", &kDelayMs},
    {"delay_after_send_ms", &kDelayMs},
});
const SchemaNode kPort = ObjectNode({{"rs485", &kRs485}, {"discard_echo", &kFlag}, kComment});
const SchemaNode kPorts = MapNode(&kPort);

// The history's settings; the command line's options, when given, take precedence.
const SchemaNode kCommitWindow = NumberNode(0, kMaxCommitWindowSeconds);
const SchemaNode kKeepDays = IntegerNode(1, static_cast<double>(kMaxKeepDays));
const SchemaNode kKeepBytes = IntegerNode(static_cast<double>(kMinKeepBytes), 9.0e15);
const SchemaNode kKeepSize =
    OneOfNode({&kKeepBytes, &kText}, "a number of bytes, or a size such as \"500M\"");
const SchemaNode kHistory = ObjectNode({
    {"commit_window", &kCommitWindow},
    {"keep_days", &kKeepDays},
    {"keep_size", &kKeepSize},
    kComment,
});

const SchemaNode kSite = ObjectNode({
    {"devices", &kDevices, true},
    {"ports", &kPorts},
    {"mqtt", &kAnyObject},  // the uplink's own schema judges its members
    {"history", &kHistory},
    kComment,
});

}  // namespace

const SchemaNode& SiteSchema() { return kSite; }

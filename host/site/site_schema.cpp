/*
 * Builds, from the leaves up, the table a site file is judged against; SiteSchema() hands out its
 * root. Leaf nodes fix types and ranges, object nodes list members with a required flag and a help
 * text, and array, map and one-of nodes combine them. Nodes refer to one another by address, so
 * they are constants at namespace scope, each defined above the nodes that use it. A node judges
 * one value in its place; rules that compare devices or ports with one another belong to
 * CheckPlan.
 */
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
const SchemaMember kComment{"comment", &kAnyText, false,
                            "free text for whoever edits the file; qrxhost ignores it"};

// The range is that of DevicePlan::data_id, a std::uint32_t: 4294967295 still fits the plan,
// 4294967296 would not.
const SchemaNode kDataId = IntegerNode(0, UINT32_MAX);
const SchemaNode kControlCode = IntegerNode(INT_MIN, INT_MAX);
// Only the form of a request is settled here; no members are listed, because what they mean
// depends on the device's module.
const SchemaNode kRequest = OneOfNode({&kAnyObject, &kAnyText}, "an object or a text");
// Both members are required. The -128 to 255 for "SetValue" stands in the help text alone and is
// no bound of this table, as kRequest lists no members.
const SchemaNode kCodedControl =
    ObjectNode({{"code", &kControlCode, true, "the control code, e.g. 320"},
                {"request", &kRequest, true,
                 "the request handed to the device: an object such as "
                 "{\"signal_id\": \"140800280010\"} (with \"SetValue\", -128 to 255, "
                 "for set-value codes), or the same as a text"}});
// A control by the name of a writable entry of the device's register map, with a value
// in the entry's engineering units.
const SchemaNode kEntryName = TextNode();
// The bounds are the largest finite doubles, so the table sets no practical limit: what is in
// range depends on the map entry's scale and offset and is judged when the control is resolved by
// name. The lambda lets the description be replaced before the node becomes const, so that
// messages need not speak of those huge bounds.
const SchemaNode kEngineeringValue = [] {
  SchemaNode node = NumberNode(-DBL_MAX, DBL_MAX);
  node.description = "a number";
  return node;
}();
const SchemaNode kNamedControl = ObjectNode(
    {{"name", &kEntryName, true,
      "a control by name: a writable entry of the device's register map (see controls.md)"},
     {"value", &kEngineeringValue, true,
      "the value in the entry's engineering units, converted through its scale and offset "
      "to the register's byte; refused when out of range or not representable"}});
// The required members keep the two forms apart: {"code": 320, "value": 21.5} fits neither,
// lacking "request" for the first and "name" for the second.
const SchemaNode kControl = OneOfNode({&kCodedControl, &kNamedControl},
                                      "an object {\"code\", \"request\"} or {\"name\", \"value\"}");
const SchemaNode kControls = ArrayNode(&kControl);

// Remote control over MQTT: the codes a device takes, each with its signals.
const SchemaNode kSignalIds = ArrayNode(&kText, true);
// Since "signal_ids" is required too, a rule cannot open a code without saying which signals it is
// for.
const SchemaNode kRemoteCodeRule =
    ObjectNode({{"code", &kControlCode, true, "a control code the device takes over MQTT"},
                {"signal_ids", &kSignalIds, true,
                 "the signals a request with that code may name; any other is refused"}});
// Requests by name: the writable entries of the device's register map they may name.
const SchemaNode kEntryNames = ArrayNode(&kEntryName, true);
const SchemaNode kRemoteNameRule =
    ObjectNode({{"names", &kEntryNames, true,
                 "the writable map entries MQTT requests by name ({\"name\", \"value\"}) may set; "
                 "any other name is refused"}});
const SchemaNode kRemoteRule = OneOfNode({&kRemoteCodeRule, &kRemoteNameRule},
                                         "an object {\"code\", \"signal_ids\"} or {\"names\"}");
// Each element picks its own form, so one device may have rules by code and rules by name side by
// side.
const SchemaNode kRemoteControl = ArrayNode(&kRemoteRule);

// How each device is polled, at the top level and per device; the command line's options,
// when given, take precedence.
const SchemaNode kSeconds = NumberNode(0, kMaxPollSeconds);
// The count starts at 1; "never give up" is expressed by leaving the member out. The upper bound
// lies below 2^53 (about 9.007e15), up to which a double holds every integer exactly.
const SchemaNode kMaxFailures = IntegerNode(1, 9.0e15);
// This row and the next two are constants of their own because both kDevice and kSite take them:
// one definition keeps the range and the help text the same at both levels.
const SchemaMember kInterval{
    "interval", &kSeconds, false,
    "seconds from the start of one round to the start of the next (default 0: back to "
    "back); a device's own wins over the top level, --interval over both"};
// Shares kSeconds with the interval, so the range here says nothing about the line; CheckPlan
// weighs the timeout against what the device's line can answer in.
const SchemaMember kTimeout{
    "timeout", &kSeconds, false,
    "the longest silence in seconds before the exchange is abandoned (default 1); a "
    "device's own wins over the top level, --timeout over both"};
const SchemaMember kFailures{
    "max_failures", &kMaxFailures, false,
    "failed rounds in a row before the device is given up (default: never); a "
    "device's own wins over the top level, --max-failures over both"};

// Only "port" and "data_id" are required. The list after the members names "config" and
// "config_file" as alternatives, two sources for the same configuration. That names and data
// identifiers are distinct cannot be told from one device, so CheckPlan compares them across the
// plan.
const SchemaNode kDevice = ObjectNode(
    {
        {"name", &kText, false,
         "the device's name in messages, metrics and MQTT topics (default: \"device N\"); "
         "unique, no control characters; with MQTT one topic level (no /, + or #)"},
        {"port", &kText, true,
         "the serial port, e.g. /dev/ttymxc2 or /dev/ttyUSB0; devices on one port are "
         "polled in turn and need distinct addresses"},
        {"module", &kText, false,
         "the driver module (default: /usr/lib/qrx/modules/mirvane_tq8031.so, the one beside "
         "qrxhost)"},
        {"data_id", &kDataId, true,
         "the device's data identifier; history and cache are kept by it, one per device"},
        {"config", &kAnyObject, false,
         "the device's own configuration, handed whole to the module (which judges it); its "
         "\"address\" (0 to 255, default 5) is the bus address"},
        {"config_file", &kText, false, "the same configuration, read from a file"},
        {"controls", &kControls, false,
         "control requests run at every start, before polling (not with --once)"},
        {"map", &kText, false,
         "a register map file: the device's record lines, MQTT payloads and history "
         "listing gain its named values"},
        {"remote_control", &kRemoteControl, false,
         "the control codes and signals MQTT clients may send to the device (default: "
         "none; needs --history)"},
        kInterval,
        kTimeout,
        kFailures,
        kComment,
    },
    {{"config", "config_file"}});
const SchemaNode kDevices = ArrayNode(&kDevice);

// The upper bound is taken from Rs485Settings itself, so a changed limit there carries over to the
// site file.
const SchemaNode kDelayMs = IntegerNode(0, Rs485Settings::kMaxDelayMs);
// Each row is judged alone, so equal levels for "rts_on_send" and "rts_after_send" pass this
// table; CheckPlan is where the two are compared.
const SchemaNode kRs485 = ObjectNode({
    {"enabled", &kFlag, false,
     "true: the kernel's RS-485 mode on when the port opens; false: switched off"},
    {"rts_on_send", &kFlag, false, "the logical RTS level while sending"},
    {"rts_after_send", &kFlag, false,
     "the logical RTS level after sending; must differ from rts_on_send"},
    {"delay_before_send_ms", &kDelayMs, false, "milliseconds RTS is switched before the first bit"},
    {"delay_after_send_ms", &kDelayMs, false, "milliseconds RTS is kept after the last bit"},
});
const SchemaNode kPort = ObjectNode({
    {"rs485", &kRs485, false,
     "the kernel's RS-485 mode, which switches RTS around each frame (default: the port's "
     "mode left as the kernel has it)"},
    {"discard_echo", &kFlag, false,
     "drop the echo of what the host sends (2-wire adapters without a receiver switch)"},
    kComment,
});
// A map rather than an object, because the keys are port paths chosen by whoever writes the file;
// every value must be a kPort. Whether a device uses the port is left to CheckPlan.
const SchemaNode kPorts = MapNode(&kPort);

// The history's settings; the command line's options, when given, take precedence.
const SchemaNode kCommitWindow = NumberNode(0, kMaxCommitWindowSeconds);
const SchemaNode kKeepDays = IntegerNode(1, static_cast<double>(kMaxKeepDays));
// As with kMaxFailures, the top of the range stays where a double is still exact for integers.
const SchemaNode kKeepBytes = IntegerNode(static_cast<double>(kMinKeepBytes), 9.0e15);
// The range of kKeepBytes covers the number form alone. A text such as "500M" passes here as text,
// and its size is known only once it has been parsed.
const SchemaNode kKeepSize =
    OneOfNode({&kKeepBytes, &kText}, "a number of bytes, or a size such as \"500M\"");
const SchemaNode kHistory = ObjectNode({
    {"commit_window", &kCommitWindow, false,
     "seconds within which records are committed together (default 0.25); a power cut "
     "loses at most about this much; --commit-window takes precedence"},
    {"keep_days", &kKeepDays, false,
     "delete rows taken more than this many days ago (a device's latest row stays); "
     "--keep-days takes precedence"},
    {"keep_size", &kKeepSize, false,
     "keep the database at about this size (at least 1M), deleting the oldest rows (a "
     "device's latest row stays); --keep-size takes precedence"},
    kComment,
});

// The web console's server; --http gives or overrides its listen address.
const SchemaNode kHttp = ObjectNode({
    {"listen", &kText, false,
     "the address and port to serve the web console on, such as \"127.0.0.1:8080\" or "
     "\"[::1]:8080\"; beyond loopback a users file is needed (default: no web console)"},
    {"root", &kText, false,
     "the folder of the console's pages and scripts (default: the installed web folder)"},
    {"users_file", &kText, false,
     "the users who may log in, written by qrxhost passwd; needed to listen beyond loopback"},
    {"cert_file", &kText, false, "the TLS certificate (PEM) to serve HTTPS with"},
    {"key_file", &kText, false,
     "the TLS certificate's private key (PEM, no passphrase), in a file of the host's user that "
     "group and others cannot read (mode 0600)"},
    kComment,
});

// "devices" is the only required member, and an empty array satisfies it, so {"devices": []} is a
// complete site file.
const SchemaNode kSite = ObjectNode({
    {"devices", &kDevices, true, "the devices this host polls; may be empty"},
    {"ports", &kPorts, false, "settings per serial port, keyed by the port's path"},
    {"mqtt", &kAnyObject, false,  // the uplink's own schema judges its members
     "where records and device status go, and where remote controls come from: an MQTT "
     "broker; --mqtt gives or overrides its url"},
    {"history", &kHistory, false,
     "the history's settings (the history itself is --history on the command line)"},
    {"http", &kHttp, false, "the web console and its JSON API (default: not served)"},
    kInterval,
    kTimeout,
    kFailures,
    kComment,
});

}  // namespace

// The reference is to a constant that lives until the program ends, so callers can keep it without
// copying the table.
const SchemaNode& SiteSchema() { return kSite; }

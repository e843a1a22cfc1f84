// The members a site file may hold, as one schema table. A component that adds a
// member to the site file adds its row (and the nodes beneath it) here, so that
// `qrxhost check` and the poll command judge it with everything else.
#pragma once

#include "json_schema.h"

const SchemaNode& SiteSchema();

#pragma once
// The parsed JSON value types of requests and configuration (RapidJSON, in-situ parsing, members
// in input order).

#include <rapidjson/document.h>

namespace vantorel
{

using JsonDocument = rapidjson::Document;
using JsonValue = rapidjson::Value;

} // namespace vantorel

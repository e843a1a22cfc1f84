// A JSON text as a value, for tests that read what a program wrote: a text that does not
// parse gives a null value, which every member check then fails on.
#pragma once

#include <json/reader.h>
#include <json/value.h>

#include <string>

inline Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

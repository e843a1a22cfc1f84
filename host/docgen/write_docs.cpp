// Writes the manual page and the site file's reference from their templates at build
// time. It runs on the build machine (in a cross build it is compiled with the build
// machine's own compiler), so what it prints must not depend on the target.
// Usage: qrx_write_docs VERSION MAN_TEMPLATE MAN_OUT SITE_TEMPLATE SITE_OUT
#include <fstream>
#include <iostream>
#include <sstream>

#include "mqtt_config.h"
#include "reference_pages.h"
#include "site_schema.h"

namespace {

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

bool Generate(const std::string& tmpl_path, const std::string& out_path,
              const std::vector<std::pair<std::string, std::string>>& fills) {
  std::string tmpl, text, error;
  if (!ReadFile(tmpl_path, tmpl)) {
    std::cerr << "qrx_write_docs: cannot read " << tmpl_path << "\n";
    return false;
  }
  if (!FillTemplate(tmpl, fills, text, error)) {
    std::cerr << "qrx_write_docs: " << tmpl_path << ": " << error << "\n";
    return false;
  }
  if (!WriteFile(out_path, text)) {
    std::cerr << "qrx_write_docs: cannot write " << out_path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: qrx_write_docs VERSION MAN_TEMPLATE MAN_OUT SITE_TEMPLATE SITE_OUT\n";
    return 2;
  }
  const std::vector<HostCommandDoc> commands = HostCommandDocs();
  const bool man = Generate(argv[2], argv[3],
                            {{"VERSION", argv[1]},
                             {"SYNOPSIS", ManSynopsis(commands)},
                             {"COMMANDS", ManCommands(commands)},
                             {"OPTIONS", ManOptions(commands)}});
  const bool site = Generate(argv[4], argv[5],
                             {{"MEMBERS", SiteMembers(SiteSchema(), {{"mqtt", &MqttSchema()}})}});
  return man && site ? 0 : 1;
}

// Where a module is looked for: a module path is a file, relative to the current
// directory or, in a site file, to the site file's folder; it is never searched for on
// the library path (whose empty entries mean the current directory).

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "module_loader.h"
#include "site.h"
#include "temp_dir.h"

namespace {

// Runs the test body in `dir` and goes back afterwards.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) {
    char here[PATH_MAX];
    if (getcwd(here, sizeof(here)) != nullptr) saved_ = here;
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~InFolder() {
    if (!saved_.empty()) (void)chdir(saved_.c_str());
  }
  bool Ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

TEST(ModulePath, ABareNameIsAFileHereNeverALibrarySearch) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string name = std::filesystem::path(QRX_MODULE_PATH).filename().string();
  InFolder here(dir.Path());
  ASSERT_TRUE(here.Ok());
  std::string error;
  // The module lies beside this test program, on its library path; it is not here.
  EXPECT_EQ(LoadedModule::Load(name, error), nullptr) << "found by a library search";
  EXPECT_NE(error.find("cannot load module ./" + name), std::string::npos) << error;
  std::filesystem::copy_file(QRX_MODULE_PATH, dir.File(name));
  error.clear();
  const auto module = LoadedModule::Load(name, error);
  ASSERT_NE(module, nullptr) << error;
  EXPECT_EQ(module->Path(), "./" + name);
}

// Each case: the site file's path as given, and the module path the plan must hold.
struct SiteModuleCase {
  const char* name;
  const char* site;
  const char* module;
  const char* expected;
};

void PrintTo(const SiteModuleCase& c, std::ostream* os) { *os << c.name; }

class SiteModule : public ::testing::TestWithParam<SiteModuleCase> {};

TEST_P(SiteModule, IsTakenFromTheSiteFilesFolder) {
  const SiteModuleCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  std::filesystem::create_directory(dir.File("sub"));
  InFolder here(dir.Path());
  ASSERT_TRUE(here.Ok());
  std::ofstream(c.site) << R"({"devices": [{"name": "a", "port": "/dev/null", "data_id": 1,
                              "module": ")"
                        << c.module << R"("}]})";
  SitePlan plan;
  std::string error;
  ASSERT_TRUE(PlanFromSiteFile(c.site, plan, error)) << error;
  ASSERT_EQ(plan.devices.size(), 1u);
  EXPECT_EQ(plan.devices[0].module_path, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    ModulePath, SiteModule,
    ::testing::Values(SiteModuleCase{"SiteHere", "site.json", "m.so", "./m.so"},
                      SiteModuleCase{"SiteInAFolder", "sub/site.json", "m.so", "sub/m.so"},
                      SiteModuleCase{"ModuleInASubfolder", "site.json", "lib/m.so", "./lib/m.so"},
                      SiteModuleCase{"AbsoluteModule", "sub/site.json", "/opt/m.so", "/opt/m.so"}),
    [](const ::testing::TestParamInfo<SiteModuleCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace

// Every folder under tests/cases is one whole run: in.db goes through the built program and
// the output must equal want.db byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

namespace {

std::vector<std::string> casenames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(CASES_DIR)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class cases : public testing::TestWithParam<std::string> {};

TEST_P(cases, OutputMatchesWant) {
  const std::string dir = std::string(CASES_DIR) + "/" + GetParam();
  tempdir tmp;
  const std::string out = tmp / "out.db";
  const outcome o = runddb({dir + "/in.db", out});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(readfile(out), readfile(dir + "/want.db"));
}

INSTANTIATE_TEST_SUITE_P(tests, cases, testing::ValuesIn(casenames()),
                         [](const testing::TestParamInfo<std::string>& param) {
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace

// Whole runs: every folder under tests/cases holds in.db and want.db, and every NAME.db under
// examples has its NAME.out.db. The input goes through the built program, and the output
// must equal the wanted file byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

namespace {

struct run {
  std::string name, in, want;
};

std::vector<run> fixtures() {
  std::vector<run> runs;
  for (const auto& entry : std::filesystem::directory_iterator(CASES_DIR)) {
    if (!entry.is_directory()) continue;
    const std::string dir = entry.path().string();
    runs.push_back({entry.path().filename().string(), dir + "/in.db", dir + "/want.db"});
  }
  std::sort(runs.begin(), runs.end(), [](const run& a, const run& b) { return a.name < b.name; });
  return runs;
}

std::vector<run> examples() {
  std::vector<run> runs;
  for (const auto& entry : std::filesystem::directory_iterator(EXAMPLES_DIR)) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".db") || path.ends_with(".out.db")) continue;
    const std::string stem = path.substr(0, path.size() - 3);
    runs.push_back({entry.path().stem().string(), path, stem + ".out.db"});
  }
  std::sort(runs.begin(), runs.end(), [](const run& a, const run& b) { return a.name < b.name; });
  return runs;
}

class wholerun : public testing::TestWithParam<run> {};

TEST_P(wholerun, OutputMatchesWant) {
  tempdir tmp;
  const std::string out = tmp / "out.db";
  const outcome o = runddb({GetParam().in, out});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(readfile(out), readfile(GetParam().want));
}

std::string nameof(const testing::TestParamInfo<run>& param) {
  std::string name = param.param.name;
  std::replace_if(
      name.begin(), name.end(),
      [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(cases, wholerun, testing::ValuesIn(fixtures()), nameof);
INSTANTIATE_TEST_SUITE_P(examples, wholerun, testing::ValuesIn(examples()), nameof);

}  // namespace

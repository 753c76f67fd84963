// Whole runs: every folder under tests/cases holds in.db and want.db, and every NAME.db under
// examples has its NAME.out.db. The input goes through the built program, and the output
// must equal the wanted file byte for byte.
//
// A case folder may also hold `args`, arguments to put after the two files, one per line, and
// `want.err`, what standard error must then hold (nothing when it is missing), with its times
// masked. Such a case runs twice: as above, where standard error must stay empty, and with its
// arguments from its own folder, so that messages name in.db as a user would see them. Both
// runs must write want.db.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

struct run {
  std::string name, in, want;
  std::string dir;  // of a case with arguments
};

// Names the run in test listings and failures, instead of its bytes.
void PrintTo(const run& r, std::ostream* os) { *os << r.name; }

std::vector<run> fixtures() {
  std::vector<run> runs;
  for (const auto& entry : std::filesystem::directory_iterator(CASES_DIR)) {
    if (!entry.is_directory()) continue;
    const std::string dir = entry.path().string();
    runs.push_back({entry.path().filename().string(), dir + "/in.db", dir + "/want.db", dir});
  }
  std::sort(runs.begin(), runs.end(), [](const run& a, const run& b) { return a.name < b.name; });
  return runs;
}

std::vector<run> witharguments() {
  std::vector<run> runs = fixtures();
  std::erase_if(runs, [](const run& r) { return !std::filesystem::exists(r.dir + "/args"); });
  return runs;
}

std::vector<run> examples() {
  std::vector<run> runs;
  for (const auto& entry : std::filesystem::directory_iterator(EXAMPLES_DIR)) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".db") || path.ends_with(".out.db")) continue;
    const std::string stem = path.substr(0, path.size() - 3);
    runs.push_back({entry.path().stem().string(), path, stem + ".out.db", ""});
  }
  std::sort(runs.begin(), runs.end(), [](const run& a, const run& b) { return a.name < b.name; });
  return runs;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    found.push_back(line);
  return found;
}

// A time differs from run to run: each, with the blanks that align it, becomes " ~". Times end
// a line of the report or stand before " ms".
std::string masktimes(const std::string& err) {
  static const std::regex time(" *[0-9]+\\.[0-9]{3}(?= ms|$)");
  std::string masked;
  for (const std::string& line : lines(err))
    masked += std::regex_replace(line, time, " ~") + "\n";
  return masked;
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

class toldrun : public testing::TestWithParam<run> {};

TEST_P(toldrun, StandardErrorMatchesWant) {
  const run& c = GetParam();
  tempdir tmp;
  const std::string out = tmp / "out.db";
  std::vector<std::string> args = {"in.db", out};
  for (const std::string& arg : lines(readfile(c.dir + "/args")))
    args.push_back(arg);
  limits caps;
  caps.dir = c.dir;
  const outcome o = runddb(args, caps);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(masktimes(o.err), readfile(c.dir + "/want.err"));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(readfile(out), readfile(c.want));
}

class examplerun : public testing::TestWithParam<run> {};

// The examples are written as a user would, so a warning on them is a false alarm. The report
// must be there, or a run that printed nothing would pass.
TEST_P(examplerun, ExplainedGivesTheReportAndNoWarning) {
  tempdir tmp;
  const std::string out = tmp / "out.db";
  const outcome o = runddb({GetParam().in, out, "--explain"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err.find(": warning: "), std::string::npos) << o.err;
  EXPECT_TRUE(o.err.starts_with("line  head")) << o.err;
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
INSTANTIATE_TEST_SUITE_P(cases, toldrun, testing::ValuesIn(witharguments()), nameof);
INSTANTIATE_TEST_SUITE_P(examples, examplerun, testing::ValuesIn(examples()), nameof);

}  // namespace

// Sanitizer builds: the reports that the programs of a test write into the
// build tree (see tests/sanitize/default_options.cpp), collected so that the test
// they belong to fails with them. In other builds there are none.
#pragma once

#include <string>
#include <vector>

namespace rig {

// Where the reports of a sanitizer build go: "" in other builds.
std::string sanitizer_report_dir();

// A folder of the report tree ("setgid", "other", "tests/<test>"), made
// when missing and writable by every account, since the shell under test
// runs as the rig's accounts. Its path, or "" in other builds.
std::string sanitizer_report_folder(const std::string &name);

// The report files in a folder of the tree, sorted by name.
std::vector<std::string> sanitizer_reports(const std::string &name);

// The reports in a folder that are not in `before`, each as its file name
// and text, ready for a failure message.
std::vector<std::string> new_sanitizer_reports(const std::string &name, const std::vector<std::string> &before);

}  // namespace rig

#include "sanitizer_reports.h"

#include "rig.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace rig {

std::string sanitizer_report_dir()
{
#ifdef KRSH_SANITIZER_LOG_DIR
    return KRSH_SANITIZER_LOG_DIR;
#else
    return "";
#endif
}

std::string sanitizer_report_folder(const std::string &name)
{
    std::string base = sanitizer_report_dir();
    if (base.empty())
        return "";
    // the runtime itself makes missing folders, but only for its own account
    auto make = [](const std::string &path) {
        mkdir(path.c_str(), 01777);
        chmod(path.c_str(), 01777);
    };
    make(base);
    std::string path;
    size_t next = 0;
    do {
        size_t slash = name.find('/', next);
        path = base + "/" + name.substr(0, slash);
        make(path);
        next = slash == std::string::npos ? slash : slash + 1;
    } while (next != std::string::npos);
    return path;
}

std::vector<std::string> sanitizer_reports(const std::string &name)
{
    std::vector<std::string> files;
    std::string base = sanitizer_report_dir();
    if (base.empty())
        return files;
    std::string folder = base + "/" + name;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                files.push_back(folder + "/" + n);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> new_sanitizer_reports(const std::string &name, const std::vector<std::string> &before)
{
    std::vector<std::string> reports;
    for (const auto &f : sanitizer_reports(name))
        if (!std::binary_search(before.begin(), before.end(), f))
            reports.push_back(f + ":\n" + read_all(f));
    return reports;
}

}  // namespace rig

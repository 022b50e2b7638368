/*
 * Finds the files on disk that a numbered pattern could have produced. The pattern's file name is
 * split into the text around its conversion, each folder entry is matched against both ends, and
 * the middle is read as a number. Formatting that number again must give the same name, and the
 * matches come back sorted by number.
 */
#include "SequenceNames.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <sys/stat.h>
#include <utility>

#include "MediaReader.h"

namespace Vek::App {

namespace {

// The text before and after a pattern's conversion, %% escapes undone.
std::pair<std::string, std::string> patternEnds(const std::string &pattern) {
    // For "a%%b%04d.png" this yields "a%b" and ".png".
    std::string before, after;
    std::string *out = &before;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            *out += pattern[i];
        } else if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            *out += '%';
            ++i;
        } else {
            // Flags and width are skipped up to the 'd', and the for loop's own step then passes
            // the 'd' itself.
            while (i < pattern.size() && pattern[i] != 'd')
                ++i;
            out = &after;
        }
    }
    return {before, after};
}

// The number a name's middle part spells (digits, perhaps after spaces of padding); -1 when
// it spells none.
std::int64_t numberIn(const std::string &digits) {
    std::size_t k = 0;
    while (k < digits.size() && digits[k] == ' ')
        ++k;
    // At most 15 digits are taken, which keeps stoll within range; a sign is not a digit, so "-5"
    // is refused.
    if (k == digits.size() || digits.size() - k > 15 ||
        !std::all_of(digits.begin() + long(k), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
        return -1;
    return std::stoll(digits.substr(k));
}

} // namespace

bool numberInFileName(const std::string &pattern) {
    const std::size_t slash = pattern.find_last_of('/');
    // Without a percent sign, find gives npos, which is greater than any slash position, so the
    // answer is true.
    return slash == std::string::npos || pattern.find('%') > slash;
}

std::vector<NumberedFile> numberedFiles(const std::string &pattern) {
    std::vector<NumberedFile> found;
    if (!numberInFileName(pattern))
        return found;
    const std::size_t slash = pattern.find_last_of('/');
    // The "." serves only to open the folder; the prefix stays empty for a bare name, so that
    // found paths are spelled as the pattern is.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : pattern.substr(0, slash);
    const std::string prefix = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    const auto [before, after] = patternEnds(slash == std::string::npos ? pattern : pattern.substr(slash + 1));
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return found;
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // At least one character must remain for the number, which also keeps the two ends from
        // overlapping: "f.png" is too short for "f%d.png".
        if (name.size() <= before.size() + after.size() || name.compare(0, before.size(), before) != 0 ||
            name.compare(name.size() - after.size(), after.size(), after) != 0)
            continue;
        const std::int64_t number = numberIn(name.substr(before.size(), name.size() - before.size() - after.size()));
        // With "f%04d.png", "f12.png" reads as 12 but formats as "f0012.png", so it is not part of
        // the sequence.
        if (number < 0 || formatIndex(pattern, long(number)) != prefix + name)
            continue;
        NumberedFile file{number, prefix + name};
        struct stat st;
        if (::lstat(file.path.c_str(), &st) != 0)
            continue;
        file.folder = S_ISDIR(st.st_mode);
        // A link to a regular file counts as regular, while a link to a folder is neither, since
        // the folder test looks at the link itself.
        file.regular =
            S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && ::stat(file.path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
        found.push_back(std::move(file));
    }
    ::closedir(dir);
    // readdir gives entries in no particular order.
    std::sort(found.begin(), found.end(),
              [](const NumberedFile &a, const NumberedFile &b) { return a.number < b.number; });
    return found;
}

} // namespace Vek::App

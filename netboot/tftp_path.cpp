/*
 * Reduces a requested name to a relative path by text alone, without looking at the disk, so links
 * are not resolved here. Elements are collected on a stack that ".." pops.
 */
#include "netboot/tftp_path.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <vector>

namespace velmio {

std::string sanitizeTFTPPath(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    std::string_view v = trimSpace(s);
    while (!v.empty() && v.front() == '/') v.remove_prefix(1);

    // Lexical clean of "/" + v: the leading slash makes ".." at the top a
    // no-op instead of an escape.
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= v.size()) {
        size_t j = v.find('/', i);
        if (j == std::string_view::npos) j = v.size();
        std::string_view elem = v.substr(i, j - i);
        if (elem.empty() || elem == ".") {
        } else if (elem == "..") {
            // "boot\x\..\grub.cfg" pops x and becomes "boot/grub.cfg".
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(elem);
        }
        i = j + 1;
    }
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    // A first element that merely begins with two dots, as in "..x/a", is refused too.
    if (out.empty() || out == "." || out.starts_with("..")) return {};
    return out;
}

}  // namespace velmio

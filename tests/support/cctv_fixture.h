#pragma once
// A fixture CCTV column on loopback standing in for the CCTV video host and domain: the column page is
// a single-page application whose video list is written by script after the page has loaded, so only
// a rendered page holds the links, as on the real site.
#include <string>
#include <vector>

namespace tarnwicket::testing {

struct CctvFixtureLink {
    std::string href;  // as written in the page (absolute)
    std::string text;
};

inline std::string cctv_column_page(const std::string& title, const std::vector<CctvFixtureLink>& links) {
    std::string list;
    for (const auto& l : links)
        list += "<li><a href=\\\"" + l.href + "\\\" target=\\\"_blank\\\">" + l.text + "</a></li>";
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head><body><div id=\"app\">加载中</div><script>\n"
           "setTimeout(() => { document.getElementById('app').innerHTML = \"<ul class='column-list'>" + list +
           "</ul>\"; }, 150);\n</script></body></html>";
}

}  // namespace tarnwicket::testing

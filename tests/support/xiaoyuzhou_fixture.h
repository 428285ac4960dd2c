#pragma once
// A fixture podcast site on loopback standing in for the Xiaoyuzhou web host: podcast pages built the
// way the site builds them (a Next.js page whose episode list sits in the __NEXT_DATA__ script as
// props.pageProps.podcast), and the walls the site puts up instead of a page.
#include <string>

#include <nlohmann/json.hpp>

#include "support/page_server.h"

namespace tarnwicket::testing {

// A podcast page around the podcast record, as the site renders it (the document follows the page's
// markup, with further attributes on the script element).
inline std::string xiaoyuzhou_podcast_page(const nlohmann::json& podcast) {
    const nlohmann::json doc = {{"props", {{"pageProps", {{"podcast", podcast}}}, {"__N_SSP", true}}},
                                {"page", "/podcast/[id]"},
                                {"query", {{"id", podcast.value("pid", "")}}},
                                {"buildId", "fixture"}};
    return "<!DOCTYPE html><html lang=\"zh\"><head><meta charset=\"utf-8\"><title>" +
           podcast.value("title", std::string()) + " | 小宇宙</title></head><body><div id=\"__next\"><h1>" +
           podcast.value("title", std::string()) +
           "</h1></div><script id=\"__NEXT_DATA__\" type=\"application/json\" crossorigin=\"anonymous\">" +
           doc.dump() + "</script></body></html>";
}

// One episode record with the fields the site gives.
inline nlohmann::json xiaoyuzhou_episode(const std::string& eid, const std::string& title, long long duration,
                                         const std::string& pub_date, const std::string& origin) {
    return {{"type", "EPISODE"},
            {"eid", eid},
            {"pid", "6021f949a789fc4a0ea5e4f9"},
            {"title", title},
            {"description", "本期节目 " + title + "\n第二行"},
            {"shownotes", "<p>" + title + " 的节目笔记</p>"},
            {"duration", duration},
            {"pubDate", pub_date},
            {"enclosure", {{"url", origin + "/audio/" + eid + ".m4a"}}},
            {"image", {{"picUrl", origin + "/img/" + eid + ".jpg"}}}};
}

// A podcast record with `episodes`.
inline nlohmann::json xiaoyuzhou_podcast(const nlohmann::json& episodes, const std::string& origin) {
    return {{"type", "PODCAST"},
            {"pid", "6021f949a789fc4a0ea5e4f9"},
            {"title", "环路电台"},
            {"author", " 环路工作室 "},
            {"brief", "每周一聊"},
            {"description", "一档关于环路的节目"},
            {"subscriptionCount", 12345},
            {"episodeCount", 30},
            {"image", {{"smallPicUrl", origin + "/img/podcast-small.jpg"}, {"picUrl", origin + "/img/podcast.jpg"}}},
            {"color", {{"original", "#112233"}}},
            {"podcasters", {{{"nickname", "主播甲"}}, {{"nickname", ""}}, {{"nickname", "主播乙"}}}},
            {"episodes", episodes}};
}

}  // namespace tarnwicket::testing

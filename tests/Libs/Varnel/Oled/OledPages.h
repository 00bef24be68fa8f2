// tests/Libs/Varnel/Oled/OledPages.h
// The standard display pages the tests draw: a page of live values, three pinned pages for the
// home carousel, and a device whose points they show.
#pragma once
#include <jansson.h>

#include <cstdio>

namespace oledpages {

// 8 x 8 house icon, rows of one byte, bit 0 leftmost.
inline constexpr const char* kIcon = R"J({"xbm": "GDx+/8PDw/8=", "w": 8, "h": 8})J";

// The points the values page shows; the device id is the fixture's.
inline constexpr const char* kPoints = R"J([
    {"name": "Temp", "direction": 1, "type": 10, "unit": "\u00b0C", "value": "FLOAT(21.456)"},
    {"name": "Pump", "direction": 1, "type": 9, "value": "BOOL(True)"},
    {"name": "Mode", "direction": 1, "type": 12, "value": "STRING(Eco)"}])J";

inline json_t* ValuesPage(const char* device) {
    char text[2048];
    snprintf(text, sizeof text, R"J({"id": "values", "name": "Values", "elements": [
        {"type": "Text", "text": "Boiler", "x": 0, "y": 0, "font": "ArialMT_Plain_16"},
        {"type": "Line", "x": 0, "y": 19, "x2": 127},
        {"type": "Text", "text": "Flow", "x": 0, "y": 24},
        {"type": "Value", "point": "%s.Temp", "decimals": 1, "showUnit": true, "x": 127, "y": 24, "align": "right"},
        {"type": "Text", "text": "Mode", "x": 0, "y": 36},
        {"type": "Value", "point": "%s.Mode", "x": 127, "y": 36, "align": "right"},
        {"type": "Text", "text": "Pump", "x": 0, "y": 48},
        {"type": "Led", "point": "%s.Pump", "x": 120, "y": 53},
        {"type": "Value", "point": "%s.Missing", "placeholder": "n/a", "x": 70, "y": 48},
        {"type": "Button", "text": "Set", "x": 40, "y": 46, "width": 26, "height": 14, "link": "setpoint"}]})J",
             device, device, device, device);
    return json_loads(text, 0, nullptr);
}

inline json_t* PinnedPage(const char* id, const char* name) {
    json_t* page = json_pack("{s:s, s:s, s:b, s:o, s:[]}", "id", id, "name", name, "pinnedToHome", 1, "icon",
                             json_loads(kIcon, 0, nullptr), "elements");
    return page;
}

}  // namespace oledpages

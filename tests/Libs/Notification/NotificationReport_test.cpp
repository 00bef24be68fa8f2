// tests/Libs/Notification/NotificationReport_test.cpp
#include "Libs/Notification/NotificationReport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "Libs/wString.h"
#include "support/TestSupport.h"

namespace {

// A report output as the report engine writes it, with what the table must cope with: an open
// row (left out, yet counted for the row colours, and its large values must not scale the
// bars), missing and non-numeric values, markup in names, a time given as ms.
constexpr const char* kOutput = R"({
  "name": "Energy <kWh> & \"cost\"",
  "generated": 1767225600000,
  "columns": [{"label": "A<B", "unit": "kWh"}, {"unit": ""}, {"label": "Cost", "unit": "kr's"}],
  "rows": [
    {"state": "closed", "period": {"start": "2025-10-01 00:00:00"}, "values": [5, 0.001, null]},
    {"state": "open", "period": {"start": "2025-12-01 00:00:00"}, "values": [99999, 5000, 1]},
    {"period": {"start": "<b>x</b>"}, "values": [-10, 1000, "n/a"]},
    {"state": "incomplete", "period": {"start": 1761955200000}, "values": [0, 0]}
  ]
})";

struct Html {
    wString s{};
    Html() { wString_Initialize(&s, 256); }
    ~Html() { wString_Dispose(&s); }
    std::string text() const { return s.text ? s.text : ""; }
};

std::string Render(const char* document)
{
    json_error_t error;
    json_t* output = json_loads(document, 0, &error);
    EXPECT_NE(nullptr, output) << error.text;
    Html html;
    EXPECT_EQ(0, NotificationReport_RenderHtmlTable(output, &html.s));
    json_decref(output);
    return html.text();
}

std::string Golden(const char* name)
{
    std::string text = ReadFileText(std::string(TULO_SOURCE_DIR) + "/tests/Libs/Notification/" + name), flat;
    for (char c : text)
        if (c != '\n') flat += c;
    return flat;
}

}  // namespace

TEST(NotificationReport, TableMatchesTheGoldenHtml)
{
    EXPECT_EQ(Golden("ReportTable.golden.html"), Render(kOutput));
}

TEST(NotificationReport, OnlyOpenRowsGiveHeadingHeaderAndEmptyBody)
{
    std::string html = Render(R"({"generated": "2026-03-15 10:00:00", "columns": [{"label": "kWh"}],
        "rows": [{"state": "open", "period": {"start": "x"}, "values": [1]}]})");
    EXPECT_NE(std::string::npos, html.find(">Report</h2>")) << "the default name";
    EXPECT_NE(std::string::npos, html.find("Genererad: 2026-03-15 10:00:00</div>")) << "a text time as it stands";
    EXPECT_NE(std::string::npos, html.find("width:350px"));
    EXPECT_NE(std::string::npos, html.find("kWh</th></tr></thead><tbody></tbody></table></div>"));
}

TEST(NotificationReport, ColumnsPastTheThirtySecondAreNotScaled)
{
    // 34 columns of the value 0.5 each: a scaled column draws it full width, an unscaled one
    // 0.5 / 1.0 of it.
    std::string columns, values;
    for (int i = 0; i < 34; i++) {
        columns += std::string(i ? "," : "") + "{\"label\": \"c" + std::to_string(i) + "\"}";
        values += std::string(i ? "," : "") + "0.5";
    }
    std::string html = Render(("{\"columns\": [" + columns + "], \"rows\": [{\"values\": [" + values + "]}]}").c_str());
    size_t full = 0, half = 0;
    for (size_t at = html.find("height:9px;width:"); at != std::string::npos; at = html.find("height:9px;width:", at + 1)) {
        std::string width = html.substr(at + 17, 6);
        full += width == "160px;";
        half += width.rfind("80px;", 0) == 0;
    }
    EXPECT_EQ(32u, full);
    EXPECT_EQ(2u, half);
    EXPECT_NE(std::string::npos, html.find("Genererad: </div>")) << "no generated time: empty";
}

TEST(NotificationReport, MissingArgumentsAppendNothing)
{
    Html html;
    EXPECT_EQ(-1, NotificationReport_RenderHtmlTable(nullptr, &html.s));
    json_t* empty = json_object();
    EXPECT_EQ(-1, NotificationReport_RenderHtmlTable(empty, nullptr));
    json_decref(empty);
    EXPECT_EQ("", html.text());
}

TEST(NotificationReport, EscapesEveryMarkupCharacterAndKeepsOtherBytes)
{
    Html html;
    ASSERT_EQ(0, NotificationReport_AppendEscaped(&html.s, "<a href=\"x\">Tom's & Jerry's</a> \xc3\xa5"));
    EXPECT_EQ("&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; Jerry&#39;s&lt;/a&gt; \xc3\xa5", html.text());
}

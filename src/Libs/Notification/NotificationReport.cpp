// Libs/Notification/NotificationReport.cpp
#include "Libs/Notification/NotificationReport.h"

#include <jansson.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Libs/wString.h"

namespace {

constexpr const char* kPalette[] = {"#2563eb", "#0891b2", "#16a34a", "#d97706", "#7c3aed", "#db2777"};
constexpr const char* kNegative = "#dc2626";
constexpr const char* kCell = "<td style=\"border:1px solid #eeeeee;white-space:nowrap\">";

bool Shown(const json_t* row)
{
    const char* state = json_string_value(json_object_get(row, "state"));
    return !(state && strcmp(state, "open") == 0);
}

const json_t* ValueAt(const json_t* row, size_t column)
{
    const json_t* v = json_array_get(json_object_get(row, "values"), column);
    return json_is_number(v) ? v : nullptr;
}

// The largest absolute value the column shows, or 1.0 when there is none above 0.
double ColumnScale(const json_t* rows, size_t column)
{
    double scale = 0;
    size_t i;
    const json_t* row;
    json_array_foreach(rows, i, row)
    {
        if (!Shown(row)) continue;
        if (const json_t* v = ValueAt(row, column)) scale = fmax(scale, fabs(json_number_value(v)));
    }
    return scale > 0 ? scale : 1.0;
}

int BarWidth(double value, double scale)
{
    double px = fabs(value) / scale * double(NotificationReport_BAR_PX);
    // Only unscaled columns can go past the full width; a bar wider than any screen says no more.
    if (!(px < 1e6)) px = 1e6;
    int width = int(px);
    return width == 0 && value != 0 ? 1 : width;
}

struct Writer {
    wString* body;
    bool failed = false;
    void Put(const char* text)
    {
        if (!failed && wString_Append(body, text, 0) != 0) failed = true;
    }
    void Escaped(const char* text)
    {
        if (!failed && NotificationReport_AppendEscaped(body, text) != 0) failed = true;
    }
    template <typename... A>
    void Printf(const char* format, A... args)
    {
        if (!failed && wString_sprintf(body, format, args...) != 0) failed = true;
    }
};

}  // namespace

int NotificationReport_AppendEscaped(wString* body, const char* text)
{
    if (!body) return -1;
    if (!text) return 0;
    const char* run = text;
    for (const char* p = text;; p++) {
        const char* entity = nullptr;
        switch (*p) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&#39;"; break;
        case 0: break;
        default: continue;
        }
        if (p > run && wString_Append(body, run, uint32_t(p - run)) != 0) return -1;
        if (!entity) return 0;
        if (wString_Append(body, entity, 0) != 0) return -1;
        run = p + 1;
    }
}

void NotificationReport_FormatTime(const json_t* value, char* buf, int size)
{
    if (!buf || size <= 0) return;
    buf[0] = 0;
    if (json_is_string(value)) {
        snprintf(buf, size_t(size), "%.*s", int(NotificationReport_MAX_TIME_TEXT), json_string_value(value));
    } else if (json_is_integer(value)) {
        long long ms = json_integer_value(value);
        time_t seconds = time_t(ms / 1000);
        struct tm utc;
        if (!gmtime_r(&seconds, &utc) || strftime(buf, size_t(size), "%Y-%m-%d %H:%M", &utc) == 0)
            snprintf(buf, size_t(size), "%lld", ms);
    }
}

int NotificationReport_RenderHtmlTable(const json_t* output, wString* body)
{
    if (!output || !body) return -1;
    const json_t* columns = json_object_get(output, "columns");
    const json_t* rows = json_object_get(output, "rows");
    size_t columnCount = json_array_size(columns);
    double scales[NotificationReport_SCALED_COLUMNS];
    for (size_t c = 0; c < NotificationReport_SCALED_COLUMNS; c++) scales[c] = c < columnCount ? ColumnScale(rows, c) : 1.0;

    Writer w{body};
    char time[64];
    w.Put("<div style=\"font-family:Arial,Helvetica,sans-serif;color:#222222\">");
    w.Put("<h2 style=\"margin:0 0 4px 0;font-size:18px\">");
    const char* name = json_string_value(json_object_get(output, "name"));
    w.Escaped(name && *name ? name : "Report");
    w.Put("</h2>");
    NotificationReport_FormatTime(json_object_get(output, "generated"), time, sizeof time);
    w.Put("<div style=\"font-size:12px;color:#666666;margin-bottom:10px\">Genererad: ");
    w.Escaped(time);
    w.Put("</div>");
    w.Printf("<table cellspacing=\"0\" cellpadding=\"6\" style=\"border-collapse:collapse;font-size:13px;"
             "table-layout:fixed;width:%lldpx\">",
             (long long)NotificationReport_COLUMN_WIDTH_PX * (long long)columnCount + NotificationReport_PERIOD_WIDTH_PX);
    w.Put("<thead><tr style=\"background:#f0f0f0\">");
    w.Printf("<th style=\"border:1px solid #dddddd;text-align:left;width:%dpx\">Period</th>",
             int(NotificationReport_PERIOD_WIDTH_PX));
    size_t i;
    const json_t* column;
    json_array_foreach(columns, i, column)
    {
        w.Printf("<th style=\"border:1px solid #dddddd;text-align:left;width:%dpx\">",
                 int(NotificationReport_COLUMN_WIDTH_PX));
        w.Escaped(json_string_value(json_object_get(column, "label")));
        const char* unit = json_string_value(json_object_get(column, "unit"));
        if (unit && *unit) {
            w.Put(" (");
            w.Escaped(unit);
            w.Put(")");
        }
        w.Put("</th>");
    }
    w.Put("</tr></thead><tbody>");
    const json_t* row;
    json_array_foreach(rows, i, row)
    {
        if (!Shown(row)) continue;
        w.Printf("<tr style=\"background:%s\">", i % 2 ? "#fafafa" : "#ffffff");
        NotificationReport_FormatTime(json_object_get(json_object_get(row, "period"), "start"), time, sizeof time);
        w.Put(kCell);
        w.Escaped(time);
        w.Put("</td>");
        for (size_t c = 0; c < columnCount; c++) {
            w.Put(kCell);
            const json_t* v = ValueAt(row, c);
            if (!v) {
                w.Put("&mdash;");
            } else {
                double value = json_number_value(v);
                double scale = c < NotificationReport_SCALED_COLUMNS ? scales[c] : 1.0;
                w.Printf("<span style=\"display:block;margin-bottom:3px\">%g</span>", value);
                w.Printf("<span style=\"display:block;background:%s;height:9px;width:%ipx;border-radius:2px\"></span>",
                         value < 0 ? kNegative : kPalette[c % 6], BarWidth(value, scale));
            }
            w.Put("</td>");
        }
        w.Put("</tr>");
    }
    w.Put("</tbody></table></div>");
    return w.failed ? -2 : 0;
}

// Libs/Notification/NotificationReport.h
// The HTML table a notification mails of a report's latest output file: one row per period
// that is no longer open, one column per report column, each value with a small bar scaled to
// its column's largest value. Inline styles only, as mail readers drop style sheets.
#pragma once
#include <cstdint>

struct json_t;
struct wString;

enum {
    NotificationReport_BAR_PX = 160,          // the bar of a column's largest value
    NotificationReport_PERIOD_WIDTH_PX = 170,
    NotificationReport_COLUMN_WIDTH_PX = 180,
    NotificationReport_SCALED_COLUMNS = 32,   // later columns are drawn with the scale 1.0
    NotificationReport_MAX_TIME_TEXT = 31,    // a time given as text is cut to this
};

// Appends the table of a parsed report output document ("name", "generated", "columns" with
// "label" and "unit", "rows" with "state", "period"."start" and "values") to body.
// 0 appended; -1 output or body missing (nothing appended); -2 out of memory (the body may end
// inside the table).
int NotificationReport_RenderHtmlTable(const json_t* output, wString* body);

// Appends text with &, <, >, " and ' written as entities, so that nothing taken from a file or
// a request can open markup in a notification. 0; -1 out of memory. A null text appends nothing.
int NotificationReport_AppendEscaped(wString* body, const char* text);

// A report time as the table shows it, into buf (size > 0): a string as it stands, cut to 31
// characters; an integer of ms since 1970 as UTC "%Y-%m-%d %H:%M" (the number when it cannot be
// formatted); anything else "".
void NotificationReport_FormatTime(const json_t* value, char* buf, int size);

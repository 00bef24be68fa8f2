// The "stdout" sink: every entry as one line on standard output, ended with CR LF.
#include <cstdio>
#include <cstring>

#include "Libs/NLog/NLog.h"

namespace {
void Stdout_Write(NLogSink*, const NLogEntry* e)
{
    char line[NLog_LINE_SIZE];
    const char* text;
    size_t len;
    if (!e->tag && e->message) {
        // A bare line (a ring dump): printed as it stands.
        text = e->message;
        len = e->messageLength;
    } else {
        len = NLog_FormatLine(e, line, sizeof(line));
        text = line;
    }
    fwrite(text, 1, len, stdout);
    if (len < 2 || text[len - 2] != '\r' || text[len - 1] != '\n') fputs("\r\n", stdout);
}

NLogSink s_stdout = {"stdout", 0, Stdout_Write, nullptr, nullptr};
}  // namespace

void NLog_Sink_Stdout_Initialize(int32_t minimumLevel)
{
    s_stdout.minimumLevel = minimumLevel;
    NLog_AddSink(&s_stdout);
}

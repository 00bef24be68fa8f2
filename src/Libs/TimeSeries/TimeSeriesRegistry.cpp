#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include <csignal>
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/WAllocator.h"

LinkedList* g_TimeSeriesRegistry = nullptr;

namespace {
constexpr const char* kTag = "TimeSeriesRegistry";
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Runs inside whatever the main loop was doing, so it touches neither the table nor any stdio
// stream: it syncs the descriptors of the open series from their fixed table, then lets the
// signal end the process as it would have without this handler.
void OnStopSignal(int sig)
{
    TimeSeries_SyncAllDescriptors();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void InstallHandlers()
{
    for (int sig : kSignals) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;  // someone else's
        struct sigaction mine {};
        mine.sa_handler = OnStopSignal;
        sigemptyset(&mine.sa_mask);
        mine.sa_flags = 0;
        sigaction(sig, &mine, nullptr);
    }
}

bool CreateTable()
{
    if (g_TimeSeriesRegistry) return true;
    LinkedList* list = (LinkedList*)WAllocator_Calloc((int32_t)sizeof(LinkedList));
    if (!list) return false;
    LinkedList_Initialize(list);
    g_TimeSeriesRegistry = list;
    return true;
}

// The canonical (lower-case) text of a uuid text, so that every spelling of one uuid finds
// one entry and the one-writer rule holds. false for a text that is not exactly a uuid.
bool Canonical(const char* uuidText, uuid* id)
{
    return uuidText && uuid_Validate(uuidText) && uuid_Parse(id, uuidText) == 0;
}

TimeSeriesRegistryEntry* FindEntry(const uuid* id)
{
    if (!g_TimeSeriesRegistry) return nullptr;
    for (LinkedListNode* node = g_TimeSeriesRegistry->first; node; node = node->next) {
        TimeSeriesRegistryEntry* entry = (TimeSeriesRegistryEntry*)node->item;
        if (entry && strcmp(entry->id.text, id->text) == 0) {
            return entry;
        }
    }
    return nullptr;
}

void FreeEntry(TimeSeriesRegistryEntry* entry)
{
    TimeSeries_DisposePtr(&entry->series);
    WAllocator_Free(entry);
}

// A series without interval has not been created yet: whoever holds it is told so.
int OpenResult(const TimeSeries* series) { return series->interval == 0 ? 1 : 0; }
}  // namespace

int TimeSeriesRegistry_Initialize()
{
    const bool existed = g_TimeSeriesRegistry != nullptr;
    if (!CreateTable()) return -1;
    // Our own handler is no default action, so a second call installs nothing twice.
    InstallHandlers();
    return existed ? 1 : 0;
}

void TimeSeriesRegistry_Dispose()
{
    if (!g_TimeSeriesRegistry) return;
    while (TimeSeriesRegistryEntry* entry = (TimeSeriesRegistryEntry*)LinkedList_RemoveFirst(g_TimeSeriesRegistry)) {
        NLOG_WRN(kTag, "Dangling entry for %s at shutdown (writer=%i, readers=%i)", entry->id.text,
                 (int)entry->writer, entry->readers);
        FreeEntry(entry);
    }
    LinkedList_Dispose(g_TimeSeriesRegistry);
    WAllocator_Free(g_TimeSeriesRegistry);
    g_TimeSeriesRegistry = nullptr;
}

int TimeSeriesRegistry_Acquire(const char* uuidText, int writer, TimeSeries** out)
{
    uuid id;
    if (!out || !Canonical(uuidText, &id)) return TimeSeriesAcquireResult_badArgs;
    if (!CreateTable()) return TimeSeriesAcquireResult_openFailed;
    const bool asWriter = writer == 1;
    if (TimeSeriesRegistryEntry* entry = FindEntry(&id)) {
        if (asWriter) {
            if (entry->writer) return TimeSeriesAcquireResult_writerTaken;
            entry->writer = 1;
        } else {
            entry->readers++;
        }
        *out = entry->series;
        return OpenResult(entry->series);
    }
    TimeSeries* series = nullptr;
    int rc = TimeSeries_InitializePtr(id.text, &series);
    if (rc < 0) {
        NLOG_ERR(kTag, "TimeSeriesRegistry: Failed to open TimeSeries %s: %i", id.text, rc);
        return TimeSeriesAcquireResult_openFailed;
    }
    TimeSeriesRegistryEntry* entry = (TimeSeriesRegistryEntry*)WAllocator_Calloc((int32_t)sizeof(TimeSeriesRegistryEntry));
    if (!entry) {
        TimeSeries_DisposePtr(&series);
        return TimeSeriesAcquireResult_openFailed;
    }
    entry->series = series;
    entry->id = id;
    entry->readers = asWriter ? 0 : 1;
    entry->writer = asWriter ? 1 : 0;
    if (LinkedList_AddLast(g_TimeSeriesRegistry, entry) != 0) {
        FreeEntry(entry);
        return TimeSeriesAcquireResult_openFailed;
    }
    *out = series;
    return OpenResult(series);
}

int TimeSeriesRegistry_Release(const char* uuidText, int writer)
{
    if (!uuidText) return -1;
    uuid id;
    TimeSeriesRegistryEntry* entry = Canonical(uuidText, &id) ? FindEntry(&id) : nullptr;
    if (!entry) {
        NLOG_ERR(kTag, "TimeSeriesRegistry: Release for unknown UUID %s", uuidText);
        return -1;
    }
    if (writer == 1) {
        if (!entry->writer) return -2;
        entry->writer = 0;
    } else {
        if (entry->readers <= 0) return -3;
        entry->readers--;
    }
    if (!entry->writer && entry->readers == 0) {
        LinkedList_Remove(g_TimeSeriesRegistry, entry);
        FreeEntry(entry);
    }
    return 0;
}

int TimeSeriesRegistry_HasWriter(const char* uuidText)
{
    uuid id;
    if (!Canonical(uuidText, &id)) return 0;
    TimeSeriesRegistryEntry* entry = FindEntry(&id);
    return entry && entry->writer ? 1 : 0;
}

int TimeSeriesRegistry_Find(const char* uuidText, TimeSeries** out)
{
    uuid id;
    TimeSeriesRegistryEntry* entry = Canonical(uuidText, &id) ? FindEntry(&id) : nullptr;
    if (!entry) return 1;
    if (out) *out = entry->series;
    return 0;
}

void TimeSeriesRegistry_FlushAll()
{
    if (!g_TimeSeriesRegistry) return;
    for (LinkedListNode* node = g_TimeSeriesRegistry->first; node; node = node->next) {
        TimeSeriesRegistryEntry* entry = (TimeSeriesRegistryEntry*)node->item;
        if (entry) TimeSeries_Sync(entry->series);
    }
}

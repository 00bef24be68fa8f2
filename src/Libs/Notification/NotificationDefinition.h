// Libs/Notification/NotificationDefinition.h
// One notification: a file "notifications/<uuid>.json" that sends a title and an HTML body (a
// free text and, when it names a report, that report's latest table) to a list of cloud users,
// on a calendar schedule or when its trigger point is set, through the auth client.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "Libs/uuid.h"

struct VirtualPoint;

enum {
    NotificationDefinition_POINT_NAME_SIZE = 192,   // point names, cut at 191 characters
    NotificationDefinition_TEXT_SIZE = 1024,        // title and message after the replacements
    NotificationDefinition_REPORT_NAME_SIZE = 160,  // the report name put for "{report}"
    NotificationDefinition_GENERATED_SIZE = 32,     // the text put for "{generated}"
    NotificationDefinition_TRIGGER_HOLD_MS = 1000,  // a second trigger within this does not send
};

// What the last send did.
enum NotificationStatus : int32_t {
    NotificationStatus_sent = 0,           // every send started
    NotificationStatus_noAuthClient = -1,
    NotificationStatus_noRecipients = -2,
    NotificationStatus_someFailed = -3,    // at least one recipient's send did not start
};

struct NotificationDefinition {
    uuid id;                      // its canonical text names the file
    char* name;                   // "(unnamed)" when the document has none
    char* report;                 // id text of the report whose latest output goes along; null: none
    char* title;                  // "Notification" when the document has none
    char* message;                // "" when the document has none
    uint8_t enabled;              // 0: loaded with its points, never sends
    uint32_t intervalType;        // CalendarIntervalType; monthly when the document has none
    uint64_t periodMs;            // fixed only
    uint64_t scheduleOffsetMs;    // added to every period start
    uuid* recipients;             // the users to notify
    int32_t recipientCount;
    uint64_t nextDue;             // wall ms of the next scheduled send
    uint8_t scheduled;            // nextDue is set (first pass with a set wall clock)
    uint64_t lastSent;            // wall ms, 0 = never
    int32_t lastStatus;           // NotificationStatus of the last send
    VirtualPoint* triggerPoint;   // not owned (the engine's device keeps them)
    VirtualPoint* lastSentPoint;
    VirtualPoint* lastStatusPoint;
    uint8_t triggerPrevious;      // the trigger value of the last pass
    uint8_t triggerPrimed;        // triggerPrevious was read
    uint64_t lastTrigger;         // wall ms of the last triggered send, 0 = none
    json_t* document;             // owned reference

    // The send under way: its texts, made once, go to the recipients a few at a time, as the
    // auth client has room (Auth_Client_NotificationSlots). Null texts: none under way.
    char* deliveryTitle;          // owned
    char* deliveryBody;           // owned
    int32_t deliveryNext;         // the next recipient to send to
    int32_t deliveryStatus;       // NotificationStatus so far
    uint64_t deliveryStarted;     // wall ms, the send's time once it is done
    uint8_t sendAgain;            // a send was asked while one was under way: it follows
};

// Load. 0; -1 null definition or document; -2 no "id" string; -3 "id" is not a uuid; -4 the
// interval cannot be read; -5 a fixed interval of 0; -6 out of memory. On 0 the definition takes
// over the caller's reference to the document; on failure it is left empty and the reference
// stays the caller's.
int  NotificationDefinition_Initialize(NotificationDefinition* definition, json_t* document);
int  NotificationDefinition_InitializePtr(json_t* document, NotificationDefinition** out);  // as above
void NotificationDefinition_Dispose(NotificationDefinition* definition);  // the points stay on the device
void NotificationDefinition_DisposePtr(NotificationDefinition** definition);

// The document to "notifications/<id>.json" (indent 2), durably. 0; -1 no definition or
// document; -3 the write failed (logged).
int NotificationDefinition_Save(NotificationDefinition* definition);

// One pass on the wall clock: a send under way goes on; the first pass only schedules (nothing is sent for a period that
// began before); then the trigger, then at most one scheduled send, so a definition that fell
// behind catches up one period per pass. Nothing while disabled or the wall clock is not set.
void NotificationDefinition_Work(NotificationDefinition* definition);
// Builds the title and body and hands them to the auth client for every recipient, as many at
// once as it has room for; the rest go out at the next passes (Work). Once every recipient was
// tried, records and publishes the time the send began and the status. The NotificationStatus
// when done at once, sent (0) while recipients wait; -1 also for a null definition. A send
// asked while one is under way follows it.
int  NotificationDefinition_Send(NotificationDefinition* definition);

// "notifications/<name>/trigger", ".../lastSent", ".../lastStatus" (the uuid text for an empty
// name); "" without definition.
void NotificationDefinition_TriggerPointName(const NotificationDefinition* definition, char* buf, int size);
void NotificationDefinition_LastSentPointName(const NotificationDefinition* definition, char* buf, int size);
void NotificationDefinition_LastStatusPointName(const NotificationDefinition* definition, char* buf, int size);

// {"id", "name", "enabled", "interval" (type name, or ms for a fixed period), "recipients"
// (count), "lastSent", "lastStatus"}; null without definition.
json_t* NotificationDefinition_ToSummaryJSON(const NotificationDefinition* definition);
// {"definition": the document, "lastSent", "lastStatus"}; null without definition.
json_t* NotificationDefinition_ToDetailsJSON(const NotificationDefinition* definition);

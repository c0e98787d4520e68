/*
 * The TPM 2.0 interface of the firmware: EFI_TCG2_PROTOCOL, the event that HashLogExtendEvent
 * takes, and the event-log records of the TCG PC Client platform firmware profile that the
 * loader reads (TCG_PCR_EVENT, the Spec ID event, TCG_PCR_EVENT2, the final-events table).
 * The event records are packed: their fields lie at the byte offsets pinned below, whatever
 * their natural alignment.
 */
#ifndef KELTU_UEFI_EFI_TCG2_H
#define KELTU_UEFI_EFI_TCG2_H

#include "uefi/efi.h"

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002u

#define EFI_TCG2_EVENT_HEADER_VERSION 1u
#define EV_NO_ACTION 0x00000003u
#define EV_EVENT_TAG 0x00000006u

/* HashLogExtendEvent's flags: 0 extends and logs, and hashes the data as they are. */
#define EFI_TCG2_EXTEND_ONLY 0x0000000000000001ull
#define PE_COFF_IMAGE 0x0000000000000010ull

typedef struct __attribute__((packed)) {
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    UINT32 PCRIndex;
    UINT32 EventType;
} EFI_TCG2_EVENT_HEADER;
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14, "EFI_TCG2_EVENT_HEADER layout");
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4, "EFI_TCG2_EVENT_HEADER");
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6, "EFI_TCG2_EVENT_HEADER layout");
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10, "EFI_TCG2_EVENT_HEADER layout");

typedef struct __attribute__((packed)) {
    UINT32 Size; /* the whole event, this field included */
    EFI_TCG2_EVENT_HEADER Header;
    UINT8 Event[];
} EFI_TCG2_EVENT;
static_assert(sizeof(EFI_TCG2_EVENT) == 18, "EFI_TCG2_EVENT layout");
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4, "EFI_TCG2_EVENT layout");
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18, "EFI_TCG2_EVENT layout");

/* The event data of an EV_EVENT_TAG event. */
typedef struct __attribute__((packed)) {
    UINT32 taggedEventID;
    UINT32 taggedEventDataSize;
    UINT8 taggedEventData[];
} TCG_PCClientTaggedEvent;
static_assert(sizeof(TCG_PCClientTaggedEvent) == 8, "TCG_PCClientTaggedEvent layout");
static_assert(offsetof(TCG_PCClientTaggedEvent, taggedEventDataSize) == 4, "tagged event");

struct EFI_TCG2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_CAPABILITY)(EFI_TCG2_PROTOCOL* This,
                                                    VOID* ProtocolCapability);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL* This,
                                                   EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                                   BOOLEAN* EventLogTruncated);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL* This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash,
                                                           UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT* EfiTcgEvent);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL* This,
                                                    UINT32 InputParameterBlockSize,
                                                    UINT8* InputParameterBlock,
                                                    UINT32 OutputParameterBlockSize,
                                                    UINT8* OutputParameterBlock);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL* This,
                                                          UINT32* ActivePcrBanks);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL* This,
                                                          UINT32 ActivePcrBanks);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(
    EFI_TCG2_PROTOCOL* This, UINT32* OperationPresent, UINT32* Response);

struct EFI_TCG2_PROTOCOL {
    EFI_TCG2_GET_CAPABILITY GetCapability;
    EFI_TCG2_GET_EVENT_LOG GetEventLog;
    EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
    EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
    EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
    EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
    EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4, "EFI_TCG2_PROTOCOL layout");
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8, "EFI_TCG2_PROTOCOL layout");
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28, "EFI_TCG2_PROTOCOL layout");

/* ------------------------------------------------------------------ event-log records */

#define TPM_SHA1_DIGEST_SIZE 20u

/* A TCG 1.2 event, and the first event of a crypto-agile log. */
typedef struct __attribute__((packed)) {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT8 Digest[TPM_SHA1_DIGEST_SIZE];
    UINT32 EventSize;
    UINT8 Event[];
} TCG_PCR_EVENT;
static_assert(offsetof(TCG_PCR_EVENT, EventType) == 4, "TCG_PCR_EVENT layout");
static_assert(offsetof(TCG_PCR_EVENT, Digest) == 8, "TCG_PCR_EVENT layout");
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28, "TCG_PCR_EVENT layout");
static_assert(sizeof(TCG_PCR_EVENT) == 32, "TCG_PCR_EVENT layout");

typedef struct __attribute__((packed)) {
    UINT16 algorithmId;
    UINT16 digestSize;
} TCG_EfiSpecIdEventAlgorithmSize;
static_assert(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4, "digest size entry layout");

/* The Event data of a crypto-agile log's first event, up to its digest sizes. */
typedef struct __attribute__((packed)) {
    UINT8 signature[16];
    UINT32 platformClass;
    UINT8 specVersionMinor;
    UINT8 specVersionMajor;
    UINT8 specErrata;
    UINT8 uintnSize;
    UINT32 numberOfAlgorithms;
    TCG_EfiSpecIdEventAlgorithmSize digestSizes[];
} TCG_EfiSpecIDEventStruct;
static_assert(offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms) == 24, "Spec ID event");
static_assert(offsetof(TCG_EfiSpecIDEventStruct, digestSizes) == 28, "Spec ID event layout");

/* Offsets in the Spec ID event, from the start of the event: its Event data follows the
 * TCG_PCR_EVENT header. */
#define SPEC_ID_SIGNATURE_OFFSET (sizeof(TCG_PCR_EVENT) + offsetof(TCG_EfiSpecIDEventStruct, signature))
#define SPEC_ID_ALGORITHMS_OFFSET \
    (sizeof(TCG_PCR_EVENT) + offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms))
#define SPEC_ID_DIGEST_SIZES_OFFSET \
    (sizeof(TCG_PCR_EVENT) + offsetof(TCG_EfiSpecIDEventStruct, digestSizes))
static_assert(SPEC_ID_SIGNATURE_OFFSET == 32, "Spec ID event layout");
static_assert(SPEC_ID_ALGORITHMS_OFFSET == 56, "Spec ID event layout");
static_assert(SPEC_ID_DIGEST_SIZES_OFFSET == 60, "Spec ID event layout");

/* The fixed start of a crypto-agile event: the digests (TPMT_HA, each a hashAlg and its digest)
 * follow the count, then the u32 EventSize and the Event data. */
typedef struct __attribute__((packed)) {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT32 count; /* TPML_DIGEST_VALUES.count */
} TCG_PCR_EVENT2_HEAD;
static_assert(sizeof(TCG_PCR_EVENT2_HEAD) == 12, "TCG_PCR_EVENT2 layout");

typedef struct {
    UINT64 Version;
    UINT64 NumberOfEvents;
    /* TCG_PCR_EVENT2 events, back to back */
} EFI_TCG2_FINAL_EVENTS_TABLE;
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8, "final events table");
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16, "final events table layout");

constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    EFI_GUID_INIT(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);

#endif

/*
 * File access: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_FILE_PROTOCOL and EFI_FILE_INFO, the
 * device-path node types the loader reads and EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL; 32-bit ARM
 * layouts, pinned below.
 */
#ifndef KELTU_UEFI_EFI_FILE_H
#define KELTU_UEFI_EFI_FILE_H

#include "uefi/efi.h"

/* ------------------------------------------------------------------ device paths */

#define HARDWARE_DEVICE_PATH 0x01
/* MEDIA_DEVICE_PATH and MEDIA_FILEPATH_DP share the value 0x04 but are compared with different
   bytes: the first with a node's type, the second with its subtype. A subtype means something only
   once the type has matched. */
#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define END_DEVICE_PATH_TYPE 0x7f
/* Type 0x7f alone does not end the whole path, since it can also close one instance of a
   multi-instance path. Check this subtype too before stopping. */
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff

/* Length of a device-path node: two little-endian bytes, read bytewise (nodes are packed). */
inline UINT32 device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL* node)
{
    /* Each byte is widened before the shift, and << binds tighter than |, so bytes 0x2c, 0x01 give
       0x2c | 0x100 = 300. The length counts the node's own 4-byte header, so a walk that steps by
       it needs at least 4; zero would never advance. */
    return static_cast<UINT32>(node->Length[0]) | static_cast<UINT32>(node->Length[1]) << 8;
}

typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_FROM_TEXT_NODE)(
    CONST CHAR16* TextDeviceNode);
/* The returned path is allocated from pool and belongs to the caller, who frees it. NULL means the
   text was NULL or memory ran out. */
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_FROM_TEXT_PATH)(
    CONST CHAR16* TextDevicePath);

typedef struct {
    EFI_DEVICE_PATH_FROM_TEXT_NODE ConvertTextToDeviceNode;
    EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
} EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL;
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 8, "device path from text layout");

constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e);

/* ------------------------------------------------------------------ files */

#define EFI_FILE_MODE_READ 0x0000000000000001ull
#define EFI_FILE_MODE_WRITE 0x0000000000000002ull
/* Bit 63, so the mode must stay in a UINT64; a 32-bit UINTN would drop it. Create is valid only
   together with read and write, giving 0x8000000000000003. */
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull

/* Attribute bits for Open, which matter only when the file is being created. */
#define EFI_FILE_READ_ONLY 0x01ull
#define EFI_FILE_DIRECTORY 0x10ull

struct EFI_FILE_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN)(struct EFI_FILE_PROTOCOL* This,
                                          struct EFI_FILE_PROTOCOL** NewHandle,
                                          CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_FILE_CLOSE)(struct EFI_FILE_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_FILE_DELETE)(struct EFI_FILE_PROTOCOL* This);
/* BufferSize is in-out: capacity going in, bytes read coming out. Success with zero bytes marks
   the end of the file, so a read loop must reset the size before each call and stop on zero. */
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ)(struct EFI_FILE_PROTOCOL* This, UINTN* BufferSize,
                                          VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_WRITE)(struct EFI_FILE_PROTOCOL* This, UINTN* BufferSize,
                                           VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_POSITION)(struct EFI_FILE_PROTOCOL* This,
                                                  UINT64* Position);
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_POSITION)(struct EFI_FILE_PROTOCOL* This,
                                                  UINT64 Position);
/* A buffer that is too small yields EFI_BUFFER_TOO_SMALL and the needed size in BufferSize, which
   allows a sizing call first. InformationType is not const, so a constexpr GUID needs a copy or a
   cast. */
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_INFO)(struct EFI_FILE_PROTOCOL* This,
                                              EFI_GUID* InformationType, UINTN* BufferSize,
                                              VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_INFO)(struct EFI_FILE_PROTOCOL* This,
                                              EFI_GUID* InformationType, UINTN BufferSize,
                                              VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_FLUSH)(struct EFI_FILE_PROTOCOL* This);

/* Firmware fills this table, so member order is binary interface. After the 8-byte Revision come
   4-byte pointers: Read is the fourth, at 8 + 3 * 4 = 20. */
typedef struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    EFI_FILE_OPEN Open;
    EFI_FILE_CLOSE Close;
    EFI_FILE_DELETE Delete;
    EFI_FILE_READ Read;
    EFI_FILE_WRITE Write;
    EFI_FILE_GET_POSITION GetPosition;
    EFI_FILE_SET_POSITION SetPosition;
    EFI_FILE_GET_INFO GetInfo;
    EFI_FILE_SET_INFO SetInfo;
    EFI_FILE_FLUSH Flush;
    /* Revision 2 members (OpenEx, ReadEx, WriteEx, FlushEx) are not used. */
} EFI_FILE_PROTOCOL;
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "EFI_FILE_PROTOCOL layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20, "EFI_FILE_PROTOCOL layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36, "EFI_FILE_PROTOCOL layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 44, "EFI_FILE_PROTOCOL layout");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
/* The root handle returned here is the starting point for Open and must be closed like any other
   file handle. */
typedef EFI_STATUS(EFIAPI* EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);

typedef struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
} EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "file system layout");
/* The members take 12 bytes; the 8-byte alignment of Revision pads the struct to 16. */
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16, "file system layout");

/* EFI_FILE_INFO: 80 bytes of fixed fields, then the NUL-terminated FileName. */
typedef struct {
    /* Size is the length of this record including the name, whereas FileSize is the length of the
       file's contents. */
    UINT64 Size;
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
} EFI_FILE_INFO_HEADER;
static_assert(offsetof(EFI_FILE_INFO_HEADER, FileSize) == 8, "EFI_FILE_INFO layout");
static_assert(offsetof(EFI_FILE_INFO_HEADER, Attribute) == 72, "EFI_FILE_INFO layout");
/* A name of five characters adds 6 * 2 = 12 bytes with its NUL, so its record needs 92 bytes; a
   buffer of just this header is too small. */
static_assert(sizeof(EFI_FILE_INFO_HEADER) == 80, "EFI_FILE_INFO's FileName starts at 80");

constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    EFI_GUID_INIT(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_FILE_INFO_ID =
    EFI_GUID_INIT(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

#endif

/*
 * EFI_PCI_IO_PROTOCOL in its 32-bit ARM layout, as the UEFI specification defines it. The loader
 * calls only GetLocation, Pci.Read and Pci.Write; every member is typed so that the layout can
 * be checked against the UEFI and PCI specifications.
 */
#ifndef KELTU_UEFI_EFI_PCI_H
#define KELTU_UEFI_EFI_PCI_H

#include "uefi/efi.h"

/* Describes how a driver reaches one PCI device through the firmware: a table of function
   pointers, followed by the size and address of the device's option ROM image. Memory, I/O and
   configuration space each get a Read and Write pair, and a width code tells those calls how large
   one element is. Buffers for the device's own transfers go through AllocateBuffer, Map, Unmap and
   FreeBuffer, in that order. There is no code here: a caller works through the table and passes
   its address back as This. */
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    EfiPciIoWidthUint8,
    EfiPciIoWidthUint16,
    EfiPciIoWidthUint32,
    EfiPciIoWidthUint64,
    /* The codes come in three groups of four, so the low two bits give the element size:
       EfiPciIoWidthFifoUint32 is 6, 6 & 3 is 2, and 1 << 2 is 4 bytes. The Fifo group keeps the
       device address fixed while the buffer advances; the Fill group does the reverse. */
    EfiPciIoWidthFifoUint8,
    EfiPciIoWidthFifoUint16,
    EfiPciIoWidthFifoUint32,
    EfiPciIoWidthFifoUint64,
    EfiPciIoWidthFillUint8,
    EfiPciIoWidthFillUint16,
    EfiPciIoWidthFillUint32,
    EfiPciIoWidthFillUint64,
    EfiPciIoWidthMaximum
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4, "UEFI enums are 32 bits");

/* Directions are seen from the device: BusMasterRead means that the device reads system memory,
   and BusMasterWrite that it writes there. */
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
    EfiPciIoOperationBusMasterRead,
    EfiPciIoOperationBusMasterWrite,
    EfiPciIoOperationBusMasterCommonBuffer,
    EfiPciIoOperationMaximum
};

/* Get and Supported report through the Result argument of the Attributes call; Set, Enable and
   Disable take their bits from its Attributes argument. */
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
    EfiPciIoAttributeOperationGet,
    EfiPciIoAttributeOperationSet,
    EfiPciIoAttributeOperationEnable,
    EfiPciIoAttributeOperationDisable,
    EfiPciIoAttributeOperationSupported,
    EfiPciIoAttributeOperationMaximum
};

struct EFI_PCI_IO_PROTOCOL;

/* Reads the register until the value ANDed with Mask equals Value or the time runs out. Delay
   counts units of 100 ns, so 10000 is 1 ms. Result receives the last value read. */
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(
    EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
    UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result);
/* Count is in elements of Width, not bytes: EfiPciIoWidthUint16 with a Count of 3 moves 6 bytes,
   and Buffer must hold that many. */
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL* This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset,
                                                       UINTN Count, VOID* Buffer);
/* Unlike the memory and I/O form, this has no BarIndex and its Offset is 32 bits, so the two
   function types pass their arguments differently and must not be swapped. */
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL* This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_COPY_MEM)(
    EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
    UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
/* NumberOfBytes goes in and out: the firmware may map less than was asked for, so the returned
   count decides how much one transfer covers. Mapping is the token that Unmap needs later. */
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_MAP)(EFI_PCI_IO_PROTOCOL* This,
                                                    EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                                    VOID* HostAddress, UINTN* NumberOfBytes,
                                                    EFI_PHYSICAL_ADDRESS* DeviceAddress,
                                                    VOID** Mapping);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_UNMAP)(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(
    EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
    VOID** HostAddress, UINT64 Attributes);
/* Pages must be the count given to AllocateBuffer, so the caller has to keep it with the address. */
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_IO_PROTOCOL* This,
                                                            UINTN Pages, VOID* HostAddress);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_FLUSH)(EFI_PCI_IO_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL* This,
                                                             UINTN* SegmentNumber,
                                                             UINTN* BusNumber,
                                                             UINTN* DeviceNumber,
                                                             UINTN* FunctionNumber);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(
    EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
    UINT64 Attributes, UINT64* Result);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL* This,
                                                                   UINT8 BarIndex,
                                                                   UINT64* Supports,
                                                                   VOID** Resources);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL* This,
                                                                   UINT64 Attributes,
                                                                   UINT8 BarIndex,
                                                                   UINT64* Offset,
                                                                   UINT64* Length);

typedef struct {
    EFI_PCI_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_IO_PROTOCOL_IO_MEM Write;
} EFI_PCI_IO_PROTOCOL_ACCESS;

typedef struct {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
} EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS;

/* The member order fixes the offsets. Two 4-byte poll pointers and two 8-byte pairs put Pci at 24;
   Pci and six more pointers put GetLocation at 56. The pointers end at 72, already a multiple of
   8, so RomSize needs no padding before it. RomImage ends at 84, and the 8-byte alignment of
   RomSize rounds the size up to 88. */
typedef struct EFI_PCI_IO_PROTOCOL {
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
    EFI_PCI_IO_PROTOCOL_MAP Map;
    EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
    EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
    EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
    EFI_PCI_IO_PROTOCOL_FLUSH Flush;
    EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
    EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
    EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
    EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
    UINT64 RomSize;
    VOID* RomImage;
} EFI_PCI_IO_PROTOCOL;
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24, "EFI_PCI_IO_PROTOCOL layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56, "EFI_PCI_IO_PROTOCOL layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72, "EFI_PCI_IO_PROTOCOL layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80, "EFI_PCI_IO_PROTOCOL layout");
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88, "EFI_PCI_IO_PROTOCOL layout");

constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID =
    EFI_GUID_INIT(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);

/* PCI configuration space (PCI Local Bus Specification). */
#define PCI_COMMAND_OFFSET 0x04
/* Bit 2 of the 16-bit command register, which lets the device start its own memory transfers.
   Other bits there enable its I/O and memory decoding, so change this one by read, modify and
   write. */
#define PCI_COMMAND_BUS_MASTER 0x0004
#define PCI_CLASS_CODE_OFFSET 0x0a /* Sub-Class in the low byte, Base Class in the high byte */
/* Compares with a 16-bit read at PCI_CLASS_CODE_OFFSET: byte 0x00 at 0x0a and byte 0x03 at 0x0b
   give 0x0300. An 8-bit read there would see only the sub-class. */
#define PCI_CLASS_DISPLAY_VGA 0x0300
#define PCI_CLASS_BRIDGE_PCI 0x0604

#endif

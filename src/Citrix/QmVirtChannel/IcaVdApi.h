#pragma once

// The ICA client's virtual-driver interface as this driver uses it: the
// records the client and the driver exchange, the procedures each side calls
// and the status codes. No client SDK is available to us, so the layouts are
// written from what the driver relies on (64-bit pointers, natural alignment);
// every offset the driver depends on is pinned by a static_assert below.
//
// Where the driver's needs leave the layout open, this header decides:
// - The winstation link: a pointer to `WD_LINK` at offset 8 of both `VD` and
//   `VDOPEN`. The client sets it in the open record; `VdOpen` copies it into
//   the `VD`, and `VdCallWd` works from the `VD`'s copy alone, so a driver
//   that is reached through a loader (which never sees `Load` or `VdOpen`)
//   can still call the winstation.
// - `WD_LINK` holds the winstation's own context and its procedure table;
//   `VdCallWd(vd, index, ...)` calls `pProcedures[index](pWdContext, request,
//   requestSize)` (`PWDPROCEDURE`). No table, a null entry or an index past
//   `ProcedureCount` answers `CLIENT_ERROR_NO_WD_PROCEDURE`.
// - The open-channel query (class 33) carries the channel name inline: eight
//   bytes, zero-terminated and zero-padded ("QmSpVCh" fills them exactly).
// - `CtxTraceRedir(class, enable, format, ...)` is printf-like and exported
//   by the client's executable; the glue references it weakly, so a host
//   without it loads the driver and loses only the trace.
// - `g_pLibMgrCallTable` comes from the client in the `DLLLINK` given to
//   `Load` (`pLibMgrCallTable`); the glue keeps it in its global of that name.
// - QueueVirtualWrite takes the section count and the flags as 16-bit values.

#include <cstddef>
#include <cstdint>

extern "C" {

// Status codes shared by the client and the driver.
enum : int
{
    CLIENT_STATUS_SUCCESS = 0,
    // The poll had nothing to write.
    CLIENT_STATUS_NO_DATA = 21,
    // The write was refused; the packet is offered again on the next poll.
    CLIENT_STATUS_ERROR_RETRY = 30,
    // A poll reached the driver while no driver core exists.
    CLIENT_ERROR_DRIVER_NOT_OPEN = 1000,
    CLIENT_ERROR_BUFFER_TOO_SMALL = 1004,
    // `VdCallWd` found no procedure to call.
    CLIENT_ERROR_NO_WD_PROCEDURE = 1011,
    // The client returned a channel number the 32-bit channel mask cannot
    // hold; the open fails with this status.
    CLIENT_ERROR_BAD_CHANNEL_NUMBER = 1017,
    // An entry point was reached while the library has no driver object.
    CLIENT_ERROR_NO_DRIVER_OBJECT = 1029,
};

// `VdCallWd` indexes of the winstation procedures the driver calls.
enum : unsigned short
{
    WDxQUERYINFORMATION = 6,
    WDxSETINFORMATION = 7,
};

// Information classes.
enum : uint32_t
{
    WdVirtualWriteHook = 10,
    WdOpenVirtualChannel = 33,
    VdDisableModule = 4,
    VdFlush = 5,
    VdSupportHighThroughput = 23,
};

// Host module class written by `DriverInfo`.
enum : uint8_t
{
    Module_VirtualDriver = 3,
};

// Procedure tables hold entries of this plain pointer type.
typedef void* PVOIDPROC;

// A winstation procedure reached through `VdCallWd`.
typedef int (*PWDPROCEDURE)(void* pWdContext, void* pRequest, unsigned short* pRequestSize);

struct WD_LINK
{
    void* pWdContext;           // 0: first argument of every winstation procedure
    PWDPROCEDURE* pProcedures;  // 8
    uint16_t ProcedureCount;    // 16
};

struct VD
{
    uint32_t ChannelMask;  // 0
    uint32_t Reserved0;    // 4
    WD_LINK* pWdLink;      // 8
    void* Reserved1;       // 16
    void* pPrivate;        // 24: the driver's marker
};

struct VDOPEN
{
    void* Reserved0;       // 0
    WD_LINK* pWdLink;      // 8: set by the client
    uint32_t ChannelMask;  // 16: set by the driver
    uint32_t Reserved1;    // 20
};

struct DLLINFO
{
    uint8_t* pBuffer;    // 0
    uint16_t ByteCount;  // 8
};

struct DLLCLOSE
{
    uint32_t Reserved;
};

struct DLLPOLL
{
    uint32_t CurrentTime;  // milliseconds, as the client counts them
};

struct VDQUERYINFORMATION
{
    uint32_t VdInformationClass;  // 0
    uint32_t Reserved;            // 4
    void* pVdInformation;         // 8
    uint32_t VdInformationLength; // 16
    uint32_t VdReturnLength;      // 20
};

struct VDSETINFORMATION
{
    uint32_t VdInformationClass;  // 0
    uint32_t Reserved;            // 4
    void* pVdInformation;         // 8
    uint32_t VdInformationLength; // 16
};

struct VDLASTERROR
{
    int32_t Error;
    char Message[64];
};

struct MEMORY_SECTION
{
    uint32_t length;  // 0
    uint8_t* pSection;  // 8
};

// The request every `VdCallWd` carries.
struct WDQUERYINFORMATION
{
    uint32_t WdInformationClass;    // 0
    void* pWdInformation;           // 8
    uint16_t WdInformationLength;   // 16
};
typedef WDQUERYINFORMATION WDSETINFORMATION;

// Class 33: open a channel by name; the client returns its number.
struct OPENVIRTUALCHANNEL
{
    char pVirtualChannelName[8];  // 0
    uint16_t Channel;             // 8: returned
    uint8_t Reserved[6];          // 10: the record is 16 bytes
};

// Called by the client for every packet that arrives on the channel.
typedef int (*PVDWRITEPROCEDURE)(void* pVdData, unsigned short channel, unsigned char* pBuf, unsigned short length);

typedef int (*POUTBUFRESERVEPROC)(void* pWdData, unsigned short size);
typedef int (*POUTBUFAPPENDPROC)(void* pWdData, unsigned char* pData, unsigned short size);
typedef int (*POUTBUFWRITEPROC)(void* pWdData);
typedef int (*PAPPENDVDHEADERPROC)(void* pWdData, unsigned short channel, unsigned short size);
typedef int (*PQUEUEVIRTUALWRITEPROC)(void* pWdData, unsigned short channel, MEMORY_SECTION* pSections,
                                      unsigned short sectionCount, unsigned short flags);

// Class 10: install the write hook; the client fills in the second half.
struct VDWRITEHOOK
{
    uint16_t Type;                                  // 0: channel number
    void* pVdData;                                  // 8
    PVDWRITEPROCEDURE pProc;                        // 16
    void* pWdData;                                  // 24: returned
    POUTBUFRESERVEPROC pOutBufReserveProc;          // 32: returned
    POUTBUFAPPENDPROC pOutBufAppendProc;            // 40: returned
    POUTBUFWRITEPROC pOutBufWriteProc;              // 48: returned
    PAPPENDVDHEADERPROC pAppendVdHeaderProc;        // 56: returned
    uint16_t MaximumWriteSize;                      // 64: returned
    PQUEUEVIRTUALWRITEPROC pQueueVirtualWriteProc;  // 72: returned
};

// What `Load` exchanges with the client.
struct DLLLINK
{
    PVOIDPROC* pProcedures;  // 0: out, the eight driver procedures below
    void* pData;             // 8: out, the driver's data
    void* pLibMgrCallTable;  // 16: in, the client's library-manager table
    uint16_t ProcedureCount; // 24: out
};

// Order of the driver procedure table that `Load` publishes.
enum : int
{
    DLL__LOAD = 0,
    DLL__UNLOAD,
    VDxOPEN,
    VDxCLOSE,
    VDxINFO,
    VDxPOLL,
    VDxQUERYINFORMATION,
    VDxSETINFORMATION,
    VDxCOUNT
};

typedef int (*PDLLLOAD)(DLLLINK* pLink);
typedef int (*PVDUNLOAD)(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize);
typedef int (*PVDOPEN)(VD* pVd, VDOPEN* pOpen, unsigned short* pSize);
typedef int (*PVDCLOSE)(VD* pVd, DLLCLOSE* pClose, unsigned short* pSize);
typedef int (*PVDINFO)(VD* pVd, DLLINFO* pInfo, unsigned short* pSize);
typedef int (*PVDPOLL)(VD* pVd, DLLPOLL* pPoll, unsigned short* pSize);
typedef int (*PVDQUERYINFORMATION)(VD* pVd, VDQUERYINFORMATION* pInfo, unsigned short* pSize);
typedef int (*PVDSETINFORMATION)(VD* pVd, VDSETINFORMATION* pInfo, unsigned short* pSize);

// Provided by the client's executable.
void CtxTraceRedir(uint32_t traceClass, uint32_t traceEnable, const char* format, ...)
    __attribute__((weak, format(printf, 3, 4)));

}  // extern "C"

static_assert(sizeof(void*) == 8, "the client's records are laid out for 64-bit pointers");

static_assert(sizeof(VD) == 32);
static_assert(offsetof(VD, ChannelMask) == 0);
static_assert(offsetof(VD, pWdLink) == 8);
static_assert(offsetof(VD, pPrivate) == 24);

static_assert(offsetof(VDOPEN, pWdLink) == 8);
static_assert(offsetof(VDOPEN, ChannelMask) == 16);

static_assert(offsetof(DLLINFO, pBuffer) == 0);
static_assert(offsetof(DLLINFO, ByteCount) == 8);

static_assert(offsetof(MEMORY_SECTION, length) == 0);
static_assert(offsetof(MEMORY_SECTION, pSection) == 8);

static_assert(offsetof(VDQUERYINFORMATION, VdInformationClass) == 0);
static_assert(offsetof(VDSETINFORMATION, VdInformationClass) == 0);

static_assert(sizeof(WDQUERYINFORMATION) == 24);
static_assert(offsetof(WDQUERYINFORMATION, WdInformationClass) == 0);
static_assert(offsetof(WDQUERYINFORMATION, pWdInformation) == 8);
static_assert(offsetof(WDQUERYINFORMATION, WdInformationLength) == 16);

static_assert(sizeof(OPENVIRTUALCHANNEL) == 16);
static_assert(offsetof(OPENVIRTUALCHANNEL, Channel) == 8);

static_assert(sizeof(VDWRITEHOOK) == 80);
static_assert(offsetof(VDWRITEHOOK, Type) == 0);
static_assert(offsetof(VDWRITEHOOK, pVdData) == 8);
static_assert(offsetof(VDWRITEHOOK, pProc) == 16);
static_assert(offsetof(VDWRITEHOOK, pWdData) == 24);
static_assert(offsetof(VDWRITEHOOK, pOutBufReserveProc) == 32);
static_assert(offsetof(VDWRITEHOOK, pOutBufAppendProc) == 40);
static_assert(offsetof(VDWRITEHOOK, pOutBufWriteProc) == 48);
static_assert(offsetof(VDWRITEHOOK, pAppendVdHeaderProc) == 56);
static_assert(offsetof(VDWRITEHOOK, MaximumWriteSize) == 64);
static_assert(offsetof(VDWRITEHOOK, pQueueVirtualWriteProc) == 72);

static_assert(offsetof(WD_LINK, pWdContext) == 0);
static_assert(offsetof(WD_LINK, pProcedures) == 8);
static_assert(offsetof(WD_LINK, ProcedureCount) == 16);

static_assert(offsetof(DLLLINK, pProcedures) == 0);
static_assert(offsetof(DLLLINK, pData) == 8);
static_assert(offsetof(DLLLINK, pLibMgrCallTable) == 16);
static_assert(offsetof(DLLLINK, ProcedureCount) == 24);

// The kernel side of the driver that hosts the product's emulated drivers under Wine: its entry
// point, the devices, the dispatch of their requests to host.cpp, and the kernel calls the hosted
// drivers need (the callers' events, the registry). For Wine only: the driver also imports the C
// run time, which Windows does not allow a driver.
#include <ddk/wdm.h>

#include "emu/wine/kernel_glue.h"

// Kernel calls of ntddk.h and ntifs.h (which do not compile beside wdm.h in mingw-w64), and the C
// run-time start of a DLL (it runs the static constructors, then DllMain).
extern "C" {
NTSTATUS NTAPI ZwOpenProcess(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PCLIENT_ID);
NTSTATUS NTAPI ZwDuplicateObject(HANDLE, HANDLE, HANDLE, PHANDLE, ACCESS_MASK, ULONG, ULONG);
HANDLE NTAPI PsGetThreadProcessId(PETHREAD);
HANDLE NTAPI PsGetThreadId(PETHREAD);
BOOL WINAPI DllMainCRTStartup(HANDLE self, ULONG reason, PVOID reserved);
}

namespace {

constexpr ULONG kDllProcessAttach = 1;
bool g_runTimeReady = false;
PDEVICE_OBJECT g_devices[qzwine::kDeviceCount] = {};

UNICODE_STRING text(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, reinterpret_cast<PCWSTR>(s));
  return u;
}

// "\Device\<name>" or "\DosDevices\<name>" in `out`.
UNICODE_STRING objectName(const char16_t* prefix, const char16_t* name, char16_t (&out)[64]) {
  int n = 0;
  for (const char16_t* p = prefix; *p && n < 63; ++p) out[n++] = *p;
  for (const char16_t* p = name; *p && n < 63; ++p) out[n++] = *p;
  out[n] = 0;
  return text(out);
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// A Win32 error as the status of its facility: the I/O manager gives the caller that error.
NTSTATUS statusOf(std::uint32_t error) { return static_cast<NTSTATUS>(0xC0070000u | (error & 0xFFFFu)); }

NTSTATUS NTAPI dispatchOpen(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); }

// The client's sessions end with its handle. Wine 8 sends IRP_MJ_CLOSE but no IRP_MJ_CLEANUP;
// Windows sends both, and the second finds nothing left to close.
NTSTATUS NTAPI dispatchClose(PDEVICE_OBJECT, PIRP irp) {
  qzwine::clientClosed(reinterpret_cast<ULONG_PTR>(IoGetCurrentIrpStackLocation(irp)->FileObject));
  return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI dispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const auto& p = stack->Parameters.DeviceIoControl;
  PETHREAD thread = irp->Tail.Overlay.Thread;
  qzwine::Request request{*static_cast<int*>(device->DeviceExtension),
                          p.IoControlCode,
                          static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer),
                          p.InputBufferLength,
                          p.OutputBufferLength,
                          static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(PsGetThreadProcessId(thread))),
                          static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(PsGetThreadId(thread))),
                          reinterpret_cast<ULONG_PTR>(stack->FileObject),
                          irp};
  // An engine request is finished on a worker, maybe before this routine returns: marked pending
  // before the worker can see it, and STATUS_PENDING returned even when it is already complete
  // (https://learn.microsoft.com/windows-hardware/drivers/ddi/wdm/nf-wdm-iomarkirppending).
  if (request.device == qzwine::kEngineDevice) IoMarkIrpPending(irp);
  std::uint32_t bytes = 0, error = 0;
  bool ok = qzwine::serveRequest(request, bytes, error);
  if (request.device == qzwine::kEngineDevice) return STATUS_PENDING;
  return ok ? complete(irp, STATUS_SUCCESS, bytes) : complete(irp, statusOf(error), 0);
}

void NTAPI unload(PDRIVER_OBJECT) {
  for (int i = 0; i < qzwine::kDeviceCount; ++i) {
    if (!g_devices[i]) continue;
    char16_t buffer[64];
    UNICODE_STRING link = objectName(u"\\DosDevices\\", qzwine::kDeviceNames[i], buffer);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g_devices[i]);
    g_devices[i] = nullptr;
  }
  qzwine::stopHost();
}

NTSTATUS createDevice(PDRIVER_OBJECT driver, int index) {
  char16_t deviceBuffer[64], linkBuffer[64];
  UNICODE_STRING name = objectName(u"\\Device\\", qzwine::kDeviceNames[index], deviceBuffer);
  UNICODE_STRING link = objectName(u"\\DosDevices\\", qzwine::kDeviceNames[index], linkBuffer);
  NTSTATUS status = IoCreateDevice(driver, sizeof(int), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_devices[index]);
  if (!NT_SUCCESS(status)) return status;
  *static_cast<int*>(g_devices[index]->DeviceExtension) = index;
  return IoCreateSymbolicLink(&link, &name);
}

NTSTATUS driverEntry(PDRIVER_OBJECT driver) {
  // Wine may load the image as a DLL first (then the run time is ready) or not.
  if (!g_runTimeReady) DllMainCRTStartup(driver->DriverStart, kDllProcessAttach, nullptr);
  if (!g_runTimeReady || !qzwine::startHost()) return STATUS_UNSUCCESSFUL;
  driver->MajorFunction[IRP_MJ_CREATE] = dispatchOpen;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatchClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatchClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatchControl;
  driver->DriverUnload = unload;
  for (int i = 0; i < qzwine::kDeviceCount; ++i) {
    NTSTATUS status = createDevice(driver, i);
    if (!NT_SUCCESS(status)) {
      unload(driver);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HANDLE, ULONG reason, PVOID) {
  if (reason == kDllProcessAttach) g_runTimeReady = true;
  return TRUE;
}

// Wine calls the entry point as DllMain when it loads the image as a DLL (a reason of 0 to 3),
// and as DriverEntry (a driver object and a registry path) when it starts the driver.
extern "C" ULONG_PTR QzDriverStart(void* first, void* second, void* third) {
  if (reinterpret_cast<ULONG_PTR>(second) <= 3)
    return DllMainCRTStartup(first, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(second)), third);
  return static_cast<ULONG_PTR>(driverEntry(static_cast<PDRIVER_OBJECT>(first)));
}

namespace qzwine {

void completeRequest(void* irp, bool ok, std::uint32_t bytesReturned, std::uint32_t error) {
  if (ok)
    complete(static_cast<PIRP>(irp), STATUS_SUCCESS, bytesReturned);
  else
    complete(static_cast<PIRP>(irp), statusOf(error), 0);
}

void* referenceEvent(std::uint64_t handle, std::uint32_t processId) {
  CLIENT_ID client = {reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(processId)), nullptr};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE process = nullptr, local = nullptr;
  if (!NT_SUCCESS(ZwOpenProcess(&process, PROCESS_DUP_HANDLE, &attributes, &client))) return nullptr;
  NTSTATUS status = ZwDuplicateObject(process, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)),
                                      NtCurrentProcess(), &local, EVENT_MODIFY_STATE | SYNCHRONIZE, 0, 0);
  ZwClose(process);
  if (!NT_SUCCESS(status)) return nullptr;
  PVOID object = nullptr;
  // mingw-w64 declares ExEventObjectType as the type itself: its address is the pointer.
  status = ObReferenceObjectByHandle(local, EVENT_MODIFY_STATE, reinterpret_cast<POBJECT_TYPE>(ExEventObjectType),
                                     KernelMode, &object, nullptr);
  ZwClose(local);
  return NT_SUCCESS(status) ? object : nullptr;
}

void signalEvent(void* event) { KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE); }

void releaseEvent(void* event) { ObDereferenceObject(event); }

bool dwordParameter(const char16_t* path, const char16_t* name, std::uint32_t& value) {
  char16_t full[256];
  int n = 0;
  for (const char16_t* p = u"\\Registry\\Machine\\"; *p; ++p) full[n++] = *p;
  for (const char16_t* p = path; *p && n < 255; ++p) full[n++] = *p;
  full[n] = 0;
  UNICODE_STRING keyName = text(full), valueName = text(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes))) return false;
  union {
    KEY_VALUE_PARTIAL_INFORMATION info;
    UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
  } reply;
  ULONG length = 0;
  NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &reply, sizeof reply, &length);
  ZwClose(key);
  if (!NT_SUCCESS(status) || reply.info.Type != REG_DWORD || reply.info.DataLength != 4) return false;
  value = static_cast<std::uint32_t>(reply.info.Data[0]) | (static_cast<std::uint32_t>(reply.info.Data[1]) << 8) |
          (static_cast<std::uint32_t>(reply.info.Data[2]) << 16) | (static_cast<std::uint32_t>(reply.info.Data[3]) << 24);
  return true;
}

}  // namespace qzwine

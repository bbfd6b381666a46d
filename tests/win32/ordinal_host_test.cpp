// A Win32 host of ZAVOZI95.DLL as a host program meets it: loaded with
// LoadLibraryA, every function reached by its ordinal with GetProcAddress,
// its texts read with LoadStringA, its message boxes caught at its import of
// MessageBoxA, and its blocks read by flat address from a second process
// started with CreateProcessA.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zavozi95.h"

namespace {

// Drives the DLL through pointers looked up by ordinal, whose types come from the header's own
// declarations, and checks answers, error reports, texts and sharing of memory between processes.
// The fixture names an arena in the environment and loads the library; the tests then reach each
// export through CALL. Tests that need a second process start this same executable again, and main
// turns its arguments into a helper run whose exit code is the result. The handler counters and
// the recorded boxes are globals that no test resets, so their exact counts hold only while each
// test has a process to itself.
constexpr char kLibrary[] = "ZAVOZI95.DLL";

// The message texts of the library's own STRINGTABLE that these tests read.
constexpr UINT kNullPointerText = 32621;
constexpr UINT kErrorText = 32642;

// Each test case runs in a process of its own with an arena of its own.
class Win32Host : public ::testing::Test {
 protected:
  // The environment is set before the library loads, so the names are there however early it reads
  // them. Helper processes skip this fixture and inherit both variables, so they land in the
  // parent's arena although their own process id differs.
  void SetUp() override {
    const std::string arena = "/zor-win32-host-" + std::to_string(GetCurrentProcessId());
    SetEnvironmentVariableA("PAGELODE_ARENA", arena.c_str());
    SetEnvironmentVariableA("PAGELODE_SIZE", "16M");
    library_ = LoadLibraryA(kLibrary);
    ASSERT_NE(library_, nullptr) << "LoadLibraryA(" << kLibrary << ") failed: " << GetLastError();
  }

  template <typename Function>
  Function ByOrdinal(int ordinal) {
    // MAKEINTRESOURCEA packs the ordinal into the low word of the name pointer, which
    // GetProcAddress takes as a lookup by number.
    FARPROC p = GetProcAddress(library_, MAKEINTRESOURCEA(ordinal));
    EXPECT_NE(p, nullptr) << "ordinal " << ordinal;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(p));
  }

  // Freed by no TearDown: the library stays loaded until the process ends, except in the test that
  // unloads it itself.
  HMODULE library_ = nullptr;
};

// The function the interface names at each ordinal, as the header declares it.
#define ZOR_FUNCTION(ordinal, name) using name##_t = decltype(&::name);
// The entry for 101 becomes using ZORVersion_t = decltype(&::ZORVersion). decltype does not
// evaluate its operand, so the header's declarations serve as types without linking the import
// library.
ZOR_EXPORTS(ZOR_FUNCTION)
ZORX_EXPORTS(ZOR_FUNCTION)
#undef ZOR_FUNCTION
#define CALL(name) ByOrdinal<name##_t>(ZOR_ORDINAL_##name)

#define ZORX_ORDINAL(ordinal, name) ZOR_ORDINAL_##name = ordinal,
enum ZORXOrdinal { ZORX_EXPORTS(ZORX_ORDINAL) };
#undef ZORX_ORDINAL

int g_handler_calls = 0;
int32_t g_handler_code = 0;
// The handler type carries no user pointer, so what it saw goes into globals.
int32_t ZORAPI CountingHandler(int32_t, int32_t code, uint32_t) {
  ++g_handler_calls;
  g_handler_code = code;
  return 0;
}

TEST_F(Win32Host, EveryOrdinalIsTheFunctionTheInterfaceNamesThere) {
  // Options first: messages off, so nothing here shows a box.
  EXPECT_EQ(CALL(ZORSetOption)(ZOR_OPTION_MESSAGES, 0), 1);
  EXPECT_EQ(CALL(ZORSetOption)(ZOR_OPTION_BASE_SLOTS, 1000), 0);
  EXPECT_EQ(CALL(ZORVersion)(), ZOR_VERSION);
  EXPECT_EQ(CALL(ZORSetMessageByName)(103), 103);
  EXPECT_EQ(CALL(ZORSetMessageByName)(1), 1);
  // Only a recognisable value. The setter answers the instance it replaces, so the second call
  // reads the marker back and also puts the real library in its place before any text is needed.
  ZORModule marker = reinterpret_cast<ZORModule>(static_cast<uintptr_t>(0x1020));
  CALL(ZORSetMessageInstance)(0, marker);
  EXPECT_EQ(CALL(ZORSetMessageInstance)(0, library_), marker);
  EXPECT_EQ(CALL(ZORSetMessageModule)(nullptr), 0);
  EXPECT_EQ(CALL(ZORSetMessageModule)("ZAVOZI95"), 1);

  const ZORHandler handler = CountingHandler;
  // Installed while messages are still off, and before the first deliberate error, so the count
  // checked further down starts from here.
  EXPECT_EQ(CALL(ZORSetHandler)(ZOR_HANDLER_ERROR, 1, &handler), 1);
  EXPECT_EQ(CALL(ZORSetOption)(ZOR_OPTION_MESSAGES, 1), 1);  // the handler answers 0: no box

  const int32_t heap = CALL(ZORCreateHeap)(4096, HEAP_ATTR_GROW | HEAP_ATTR_VIRTUAL);
  ASSERT_GE(heap, ZOR_FIRST_USER_HEAP);
  const ZORFlat block = CALL(ZORAlloc)(heap, 100);
  ASSERT_NE(block, 0u);
  // Heap -1 leaves it to the library to find the heap from the block's address; the lookups below
  // check that the moved block still belongs to the same heap.
  const ZORFlat moved = CALL(ZORReAlloc)(-1, block, 200);
  ASSERT_NE(moved, 0u);
  EXPECT_NE(moved, block);
  EXPECT_EQ(static_cast<int32_t>(CALL(ZORGetHandle)(2, moved)), heap);
  EXPECT_EQ(CALL(ZORFindHeap)(-1, moved), heap);
  const ZORFar far_pointer = CALL(ZORFlatToFar)(heap, moved);
  EXPECT_NE(far_pointer, 0u);
  EXPECT_EQ(CALL(ZORFarToFlat)(heap, far_pointer), moved);
  ZORHeapTotals totals{0, 0, 0};
  CALL(ZORQuery)(heap, ZOR_QUERY_HEAP_TOTALS, &totals);
  // Two addresses were handed out but one block counts: the reallocation gave the old one back.
  EXPECT_EQ(totals.allocated_blocks, 1u);
  EXPECT_EQ(totals.segments, 1u);

  const ZORSegmentHandle segment = CALL(ZORNextSegment)(heap, 1);
  ASSERT_NE(segment, 0u);
  ZORSegmentInfo info;
  EXPECT_EQ(CALL(ZORGetSegmentInfo)(segment, &info), 1);
  EXPECT_EQ(info.handle, segment);
  EXPECT_EQ(info.used_blocks, 1u);
  // Locks are counted: 1, then 2, and back to 1 after one unlock. The segment is therefore still
  // locked once when it is reset.
  EXPECT_EQ(CALL(ZORLockSegment)(segment), 1);
  EXPECT_EQ(CALL(ZORLockSegment)(segment), 2);
  EXPECT_EQ(CALL(ZORUnlockSegment)(segment), 1);
  EXPECT_EQ(CALL(ZORGetSegmentLock)(segment), 1);
  // The reset drops every block in the segment, so used_blocks goes from 1 to 0 and the address in
  // moved must not be used or freed after this.
  EXPECT_EQ(CALL(ZORResetSegment)(segment), 1);
  EXPECT_EQ(CALL(ZORGetSegmentInfo)(segment, &info), 1);
  EXPECT_EQ(info.used_blocks, 0u);

  const ZORFlat again = CALL(ZORAlloc)(heap, 10);
  ASSERT_NE(again, 0u);
  // 4092 bytes, although a block of 10 bytes is live in the heap at this point.
  EXPECT_EQ(CALL(zorx_largest_block)(heap), 4096u - 4);
  EXPECT_EQ(CALL(zorx_heap_of)(again), heap);
  EXPECT_EQ(CALL(zorx_holder)(again), ZORX_HELD_HERE);
  EXPECT_EQ(CALL(zorx_publish)("host block", again), ZORX_DONE);
  EXPECT_EQ(CALL(zorx_find)("host block"), again);
  // Withdrawing takes away the name and not the block, which is still freed below; a second
  // withdrawal finds no name.
  EXPECT_EQ(CALL(zorx_withdraw)("host block"), ZORX_DONE);
  EXPECT_EQ(CALL(zorx_withdraw)("host block"), ZORX_NOT_FOUND);
  // Windows gives a Win32 program no descriptor table of its own to write.
  EXPECT_EQ(CALL(zorx_install_selectors)(), 0);
  EXPECT_EQ(CALL(ZORFree)(heap, again), 1);

  EXPECT_EQ(CALL(ZORFree)(-1, 0), 0);
  // Exactly one report since the handler was installed, so none of the calls in between raised an
  // error unnoticed.
  EXPECT_EQ(g_handler_calls, 1);
  EXPECT_EQ(g_handler_code, ZOR_ERR_NULL_POINTER);
  ZORLastError last{0, 0};
  EXPECT_EQ(CALL(ZORGetLastError)(&last), 1);
  EXPECT_EQ(last.last_operation, static_cast<uint32_t>(ZOR_OP_FREE));
  EXPECT_EQ(last.last_error, ZOR_ERR_NULL_POINTER);

  EXPECT_EQ(CALL(ZORDestroyHeap)(heap), 1);
  EXPECT_EQ(CALL(ZORDestroyHeap)(heap), 0);
}

TEST_F(Win32Host, OnlyTheVersionAndTheExtensionsAreExportedByName) {
  EXPECT_EQ(GetProcAddress(library_, "ZORVersion"), GetProcAddress(library_, MAKEINTRESOURCEA(101)));
#define NOT_BY_NAME(ordinal, name) \
  if (ordinal != 101) {                                                     \
    EXPECT_EQ(GetProcAddress(library_, #name), nullptr) << #name;            \
  }
  ZOR_EXPORTS(NOT_BY_NAME)
#undef NOT_BY_NAME
#define BY_NAME(ordinal, name) \
  EXPECT_EQ(GetProcAddress(library_, #name), GetProcAddress(library_, MAKEINTRESOURCEA(ordinal))) << #name;
  ZORX_EXPORTS(BY_NAME)
#undef BY_NAME
  // Nothing answers between the interface's ordinals.
  for (int ordinal : {100, 105, 110, 124, 140, 147, 200, 210}) {
    EXPECT_EQ(GetProcAddress(library_, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
  }
}

std::string Text(HMODULE module, UINT id) {
  char buffer[256];
  // LoadStringA answers the number of characters copied, without the terminator, and 0 for an id
  // it cannot find, which gives an empty string here. A text longer than 255 characters would be
  // cut.
  const int n = LoadStringA(module, id, buffer, sizeof buffer);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST_F(Win32Host, TheStringTableIsAResourceOfTheLibrary) {
  EXPECT_EQ(Text(library_, kNullPointerText), "ZOR receives a NULL pointer !");
  EXPECT_EQ(Text(library_, 32601), "ZOR detects error !");
  EXPECT_EQ(Text(library_, kErrorText), "Error");
  EXPECT_EQ(Text(library_, 32600), "");
}

// What the library showed through its import of MessageBoxA.
struct Box {
  HWND owner;
  // Copies, because the caller's buffers need not outlive the call.
  std::string text;
  std::string caption;
  UINT style;
};
std::vector<Box> g_boxes;

int WINAPI RecordBox(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
  g_boxes.push_back({owner, text != nullptr ? text : "", caption != nullptr ? caption : "", style});
  // Answers as if the user had pressed OK, so no test waits for a click.
  return IDOK;
}

// Points the module's import of user32!MessageBoxA at RecordBox.
bool HookMessageBox(HMODULE module) {
  // A module handle is the address the image is loaded at, and the offsets in its headers count
  // from there.
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return false;
  // The import table has no count; a descriptor without a name ends it.
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "USER32.dll") != 0) continue;
    // Two parallel arrays: the first still holds the names after loading, the second holds the
    // resolved addresses. They advance together, so the slot beside the matching name is the one
    // to change.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name entry to read.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<const char*>(by_name->Name), "MessageBoxA") != 0) continue;
      DWORD old;
      // The address table may be read-only once the image is loaded, so it is made writable for
      // this one store and then gets its old protection back.
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return false;
      slots->u1.Function = reinterpret_cast<uintptr_t>(&RecordBox);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return true;
    }
  }
  return false;
}

TEST_F(Win32Host, AReportShowsABoxWithTheTextsOfTheMessageModule) {
  // Hooked before messages go on; a real box would block the test.
  ASSERT_TRUE(HookMessageBox(library_));
  CALL(ZORSetOption)(ZOR_OPTION_MESSAGES, 1);
  ASSERT_GE(CALL(ZORCreateHeap)(4096, HEAP_ATTR_GROW), ZOR_FIRST_USER_HEAP);  // the engine runs
  EXPECT_EQ(CALL(ZORFree)(-1, 0), 0);
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0].owner, nullptr);
  EXPECT_EQ(g_boxes[0].caption, "ZOR receives a NULL pointer !");
  EXPECT_EQ(g_boxes[0].text, "Error (User heap error):");
  EXPECT_EQ(g_boxes[0].style, static_cast<UINT>(MB_OK));

  // A host's own module: its STRINGTABLE gives the texts.
  ASSERT_EQ(CALL(ZORSetMessageModule)("ZORTEXTS"), 1);
  // The same error as before, so any difference in the texts comes from the module alone.
  EXPECT_EQ(CALL(ZORFree)(-1, 0), 0);
  ASSERT_EQ(g_boxes.size(), 2u);
  EXPECT_EQ(g_boxes[1].caption, "host: no pointer");
  EXPECT_EQ(g_boxes[1].text, "host error (host heap)");

  // A module that cannot be had gives empty texts.
  ASSERT_EQ(CALL(ZORSetMessageModule)("NO_SUCH_TEXTS_MODULE"), 1);
  EXPECT_EQ(CALL(ZORFree)(-1, 0), 0);
  ASSERT_EQ(g_boxes.size(), 3u);
  EXPECT_EQ(g_boxes[2].caption, "");

  // Option 1 off: no box.
  CALL(ZORSetOption)(ZOR_OPTION_MESSAGES, 0);
  EXPECT_EQ(CALL(ZORFree)(-1, 0), 0);
  EXPECT_EQ(g_boxes.size(), 3u);
}

// The second process: reads the bytes at a flat address and compares them.
int ReadInSecondProcess(const char* address_text, const char* expected) {
  // No export is called here: loading the library has to be enough to make the address readable.
  if (LoadLibraryA(kLibrary) == nullptr) return 3;
  const uintptr_t address = strtoul(address_text, nullptr, 0);
  const char* bytes = reinterpret_cast<const char*>(address);
  // One byte more than the text, for the terminator that strcmp reads.
  if (IsBadReadPtr(bytes, strlen(expected) + 1)) return 4;
  return strcmp(bytes, expected) == 0 ? 0 : 5;
}

TEST_F(Win32Host, ASecondProcessReadsABlockByItsFlatAddress) {
  CALL(ZORSetOption)(ZOR_OPTION_MESSAGES, 0);
  const int32_t heap = CALL(ZORCreateHeap)(8192, HEAP_ATTR_GROW);
  ASSERT_GE(heap, ZOR_FIRST_USER_HEAP);
  const char text[] = "written by the first process";
  const ZORFlat block = CALL(ZORAlloc)(heap, sizeof text);
  ASSERT_NE(block, 0u);
  memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(block)), text, sizeof text);

  char self[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
  // The quotes keep the text with its spaces as one argument, so the second process sees argc 4.
  std::string command = "\"" + std::string(self) + "\" --read " + std::to_string(block) + " \"" + text + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &process))
      << GetLastError();
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(code, 0u) << "3: no library, 4: the address cannot be read there, 5: other bytes";
  // Freed only after the reader has ended, so the block is live throughout its read.
  EXPECT_EQ(CALL(ZORFree)(heap, block), 1);
}

// The second process of the unload test: a block as big as the first one's.
int AllocateBigInSecondProcess() {
  HMODULE library = LoadLibraryA(kLibrary);
  if (library == nullptr) return 3;
  auto set_option = reinterpret_cast<ZORSetOption_t>(
      reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(ZOR_ORDINAL_ZORSetOption))));
  auto alloc = reinterpret_cast<ZORAlloc_t>(
      reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(ZOR_ORDINAL_ZORAlloc))));
  set_option(ZOR_OPTION_MESSAGES, 0);
  // The block is not freed: it goes when this process ends. 10 MiB out of 16 leaves less than 6,
  // so a refusal, 6, means another block of this size is live.
  return alloc(HEAP_ID_PAGES, 10u << 20) != 0 ? 0 : 6;
}

int RunSelf(const char* argument) {
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) return -1;
  std::string command = "\"" + std::string(self) + "\" " + argument;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return -1;
  }
  DWORD code = 99;
  // A helper that hangs is ended after 30 seconds and reported as 99, a code no helper returns; -1
  // means it never started.
  if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
  else TerminateProcess(process.hProcess, 99);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// FreeLibrary in a living process is the process detach without a
// terminating process: every region goes back at once.
// A handler declared without ZORAPI, as a C host may write one (its pointer
// type only draws a warning there): it leaves its arguments to its caller,
// and the DLL's calls of it leave the stack as it was all the same.
int g_cdecl_calls = 0;
int32_t g_cdecl_heap = 0;
int32_t g_cdecl_code = 0;
extern "C" int32_t __cdecl HandlerWithoutZORAPI(int32_t heap, int32_t code, uint32_t) {
  ++g_cdecl_calls;
  g_cdecl_heap = heap;
  g_cdecl_code = code;
  return 0;
}

TEST_F(Win32Host, AHandlerOfTheCConventionIsCalledAsSafelyAsOneOfZORAPI) {
  EXPECT_EQ(CALL(ZORSetOption)(ZOR_OPTION_MESSAGES, 1), 1);
  const int32_t heap = CALL(ZORCreateHeap)(4096, HEAP_ATTR_GROW);
  ASSERT_GT(heap, 1);
  const ZORHandler cdecl_handler = reinterpret_cast<ZORHandler>(reinterpret_cast<void*>(&HandlerWithoutZORAPI));
  ASSERT_EQ(CALL(ZORSetHandler)(ZOR_HANDLER_ERROR, 1, &cdecl_handler), 1);
  volatile uint32_t canary = 0x5A5A5A5Au;  // a local of the caller's, kept where it was
  for (int i = 0; i < 200; ++i) ASSERT_EQ(CALL(ZORAlloc)(heap, 70000), 0u);
  EXPECT_EQ(g_cdecl_calls, 200);
  EXPECT_EQ(g_cdecl_heap, -1);
  EXPECT_EQ(g_cdecl_code, ZOR_ERR_INVALID_SIZE);
  EXPECT_EQ(canary, 0x5A5A5A5Au);

  const ZORHandler stdcall_handler = CountingHandler;
  ASSERT_EQ(CALL(ZORSetHandler)(ZOR_HANDLER_ERROR, 1, &stdcall_handler), 1);
  g_handler_calls = 0;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(CALL(ZORAlloc)(heap, 70000), 0u);
  EXPECT_EQ(g_handler_calls, 200);
  EXPECT_EQ(g_handler_code, ZOR_ERR_INVALID_SIZE);
  EXPECT_EQ(CALL(ZORDestroyHeap)(heap), 1);
}

// FreeLibrary in a living process is the process detach without a
// terminating process: every region goes back at once.
TEST_F(Win32Host, FreeingTheLibraryGivesItsRegionsBackAtOnce) {
  CALL(ZORSetOption)(ZOR_OPTION_MESSAGES, 0);
  ASSERT_NE(CALL(ZORAlloc)(HEAP_ID_PAGES, 10u << 20), 0u);  // of 16 MiB: two cannot be live
  EXPECT_EQ(RunSelf("--allocate-big"), 6) << "the block is this process's while the library is loaded";
  ASSERT_TRUE(FreeLibrary(library_));
  // FreeLibrary only lowers a load count, so this confirms that the count reached zero and the
  // detach ran. From here on CALL cannot be used.
  ASSERT_EQ(GetModuleHandleA(kLibrary), nullptr) << "the library is unloaded";
  EXPECT_EQ(RunSelf("--allocate-big"), 0) << "its region went back with the detach";
}

}  // namespace

int main(int argc, char** argv) {
  // The helper runs are picked out before GoogleTest starts, so a second process never runs the
  // tests and starts no further processes.
  if (argc == 4 && strcmp(argv[1], "--read") == 0) return ReadInSecondProcess(argv[2], argv[3]);
  if (argc == 2 && strcmp(argv[1], "--allocate-big") == 0) return AllocateBigInSecondProcess();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

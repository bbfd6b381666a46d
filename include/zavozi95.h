/*
 * zavozi95.h - heaps in memory that every process of the machine addresses
 * at the same place.
 *
 * A flat address (ZORFlat) is a 32-bit value and at the same time a real
 * pointer, valid at the same value in every process that uses the library.
 * A far pointer (ZORFar) names the same byte as selector:offset (16:16).
 *
 * Every call returns a plain 32-bit value; failure is 0 (-1 for
 * ZORCreateHeap and the three lock-count services).  The reason is left
 * behind for ZORGetLastError, offered to an installed handler and shown as a
 * one-line message on standard error while messages are on.
 *
 * Threads: any thread may call every function; the calls of one process are
 * serialised (one at a time), and a heap belongs to the process that made it:
 * only that process allocates, frees, inspects or destroys in it, while every
 * process may read and write its blocks.  Each thread reads its own last
 * operation and error (ZORGetLastError), and its handler is offered its own
 * offending node.  A call made while the same thread is inside a call (from
 * a signal handler) is refused at once: it does nothing, answers its failure
 * result and reports ZOR_ERR_REENTERED; calls the library makes itself, and
 * the installed handler's calls, are not refused.
 *
 * Usable from C and C++.
 */
#ifndef ZAVOZI95_H
#define ZAVOZI95_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The calling convention of every export and of the handler: __stdcall on
 * 32-bit Windows (ZAVOZI95.DLL), as Win32 hosts call a system library; the
 * platform's own convention everywhere else, so the Linux ABI is the plain
 * C one. */
#if defined(_WIN32) && !defined(_WIN64)
/* Always __stdcall there, whatever a build defined ZORAPI to: a caller that
 * reached the DLL's functions through pointers of another convention would
 * leave the stack wrong after every call. */
#undef ZORAPI
#define ZORAPI __stdcall
#elif !defined(ZORAPI)
#define ZORAPI
#endif

/* ------------------------------------------------------------------ types */

typedef uint32_t ZORFlat;          /* flat address, the same in every process */
typedef uint32_t ZORFar;           /* 16:16: selector high, offset low */
typedef uint32_t ZORSegmentHandle; /* heap index high, descriptor address low */
typedef void*    ZORModule;        /* a handle of the platform's module loader (dlopen, LoadLibraryA) */

/* The host's error handler: called with the heap the error concerns, the
 * error code and the address that the last failed block check recorded.
 * Returning 0 suppresses the message line; any other value lets it show. */
typedef int32_t (ZORAPI *ZORHandler)(int32_t heap, int32_t code, uint32_t offending_node);

/* What ZORGetLastError fills (8 bytes). */
typedef struct ZORLastError {
    uint32_t last_operation; /* ZOR_OP_* of the last call that wrote one */
    int32_t  last_error;     /* ZOR_ERR_*, 0 = none */
} ZORLastError;

/* One entry of a size histogram (ZOR_QUERY_HEAP_*_HISTOGRAM). */
typedef struct ZORSizeCount {
    uint32_t size;  /* payload size in bytes */
    uint32_t count; /* blocks of that size */
} ZORSizeCount;

/* Answer of ZOR_QUERY_HEAP_TOTALS. */
typedef struct ZORHeapTotals {
    uint32_t allocated_blocks;
    uint32_t segments;
    uint32_t segment_bytes;
} ZORHeapTotals;

/* What ZORGetSegmentInfo fills: 37 bytes, packed; the fields from offset 25
 * on are unaligned. */
#pragma pack(push, 1)
typedef struct ZORSegmentInfo {
    uint32_t handle;          /*  0: the handle asked about */
    uint32_t limit;           /*  4: segment size in bytes - 1 */
    uint32_t first_block;     /*  8: address of the first block header */
    uint32_t descriptor_size; /* 12: payload size of the descriptor block */
    uint32_t descriptor;      /* 16: address of the segment descriptor */
    uint32_t used_blocks;     /* 20 */
    uint8_t  lock_count;      /* 24 */
    uint32_t heap_attributes; /* 25 */
    uint32_t handle_copy;     /* 29 */
    uint32_t descriptor_copy; /* 33 */
} ZORSegmentInfo;
#pragma pack(pop)

/* One entry of a module's string table.  A module that carries message texts
 * exports an array of these named zor_string_table, closed by an entry whose
 * text is NULL. */
typedef struct ZORStringEntry {
    uint32_t    id;
    const char* text;
} ZORStringEntry;

#ifdef __cplusplus
#define ZOR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZOR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
ZOR_STATIC_ASSERT(sizeof(ZORLastError) == 8, "ZORLastError is 8 bytes");
ZOR_STATIC_ASSERT(sizeof(ZORSizeCount) == 8, "ZORSizeCount is 8 bytes");
ZOR_STATIC_ASSERT(sizeof(ZORHeapTotals) == 12, "ZORHeapTotals is 12 bytes");
ZOR_STATIC_ASSERT(sizeof(ZORSegmentInfo) == 37, "ZORSegmentInfo is 37 bytes");
ZOR_STATIC_ASSERT(offsetof(ZORSegmentInfo, used_blocks) == 20, "used_blocks at 20");
ZOR_STATIC_ASSERT(offsetof(ZORSegmentInfo, lock_count) == 24, "lock_count at 24");
ZOR_STATIC_ASSERT(offsetof(ZORSegmentInfo, heap_attributes) == 25, "heap_attributes at 25");
ZOR_STATIC_ASSERT(offsetof(ZORSegmentInfo, handle_copy) == 29, "handle_copy at 29");
ZOR_STATIC_ASSERT(offsetof(ZORSegmentInfo, descriptor_copy) == 33, "descriptor_copy at 33");

/* ---------------------------------------------------------------- version */

#define ZOR_VERSION 10100

/* ----------------------------------------------------------- heap numbers */

#define ROOT_HEAP            0     /* the engine's own: segment descriptors */
#define BUFFER_HEAP          1     /* the engine's own: statistics records */
#define ZOR_FIRST_USER_HEAP  2
#define ZOR_LAST_USER_HEAP   999
#define ZOR_ANY_HEAP         (-1)  /* free/realloc: the heap that holds the address */
#define HEAP_ID_PAGES        32765 /* a page region of its own per block */
#define HEAP_ID_TAGGED_PAGES 32766 /* the same, with a tag byte; size in 32-byte units */
#define HEAP_ID_LOCAL        32767 /* a block of the process's local heap */

/* ------------------------------------------------------- heap attributes */

/* Bits of ZORCreateHeap's `attributes`, in any combination (bit 15 is
 * dropped; no combination is refused). */
#define HEAP_ATTR_EXTEND    0x0001 /* a full segment may grow its last free block in place */
#define HEAP_ATTR_GROW      0x0002 /* a full heap takes new segments */
#define HEAP_ATTR_KEEP_LAST 0x0010 /* the heap's only segment stays when it empties */
#define HEAP_ATTR_ZERO_INIT 0x1000 /* ZORAlloc fills every new block with zeros */
#define HEAP_ATTR_PAGE_FLAG 0x2000 /* regions asked for with page attributes 0x2002, not 2 */
#define HEAP_ATTR_VIRTUAL   0x4000 /* the segment services (ZORNextSegment...) accept the heap */

/* ---------------------------------------------------------------- options */

#define ZOR_OPTION_MESSAGES    1    /* flag, default 1: handler and message line */
#define ZOR_OPTION_COMPACTION  2    /* flag, default 1: allocation may coalesce */
#define ZOR_OPTION_VALIDATION  4    /* flag, default 1: handles, tags, neighbours tested */
#define ZOR_OPTION_VALUE8      8    /* a number of at least 12, default 12 */
#define ZOR_OPTION_DIRECT_MODE 16   /* flag, default 0: a region per allocation */
#define ZOR_OPTION_STATISTICS  32   /* flag, default 0: event counters */
#define ZOR_OPTION_BASE_SLOTS  4097 /* free-index slots of the smallest segments, default 6 */
#define ZOR_OPTION_SLOT_STEP   4098 /* extra slots per larger size class, default 1 */

/* Flags turn on only with exactly this value. */
#define ZOR_ON 1

/* Handler kind for ZORSetHandler. */
#define ZOR_HANDLER_ERROR 1

/* -------------------------------------------------------- operation codes */

#define ZOR_OP_CREATE_HEAP      1
#define ZOR_OP_FREE             2     /* also ZORFlatToFar, ZORFarToFlat */
#define ZOR_OP_DESTROY_HEAP     4
#define ZOR_OP_ALLOC            8
#define ZOR_OP_MODE             16    /* option 16, engine start */
#define ZOR_OP_REALLOC          32
#define ZOR_OP_HANDLE           64    /* ZORGetHandle, ZORFindHeap */
#define ZOR_OP_QUERY            128
#define ZOR_OP_NEXT_SEGMENT     16385 /* 0x4001 */
#define ZOR_OP_GET_SEGMENT_INFO 16386
#define ZOR_OP_LOCK_SEGMENT     16387
#define ZOR_OP_UNLOCK_SEGMENT   16388
#define ZOR_OP_GET_SEGMENT_LOCK 16389
#define ZOR_OP_RESET_SEGMENT    16390

/* ------------------------------------------------------------ error codes */

#define ZOR_ERR_NONE                 0
#define ZOR_ERR_HEAP_TABLE_FULL      1  /* "Heap Table is FULL !" */
#define ZOR_ERR_MEMORY               2  /* "Global/Local ... allocation fails !" */
#define ZOR_ERR_INVALID_POINTER      3  /* "Invalid pointer !" */
#define ZOR_ERR_BAD_HEAP_HANDLE      4  /* "Incorrect heap Handle !" */
#define ZOR_ERR_NODE_OVERWRITTEN     5  /* "Heap node (this) is overwritten !" */
#define ZOR_ERR_NEXT_OVERWRITTEN     6  /* "Heap node (next) is overwritten !" */
#define ZOR_ERR_INVALID_FREE         7  /* "Invalid memory deallocation call !" */
#define ZOR_ERR_OUT_OF_SPACE         8  /* "Heap runs out of space !" */
#define ZOR_ERR_INVALID_SIZE         9  /* "Invalid size !" */
#define ZOR_ERR_ENGINE_START         10 /* "Fail to start ZOR engine !" */
#define ZOR_ERR_ENGINE_NOT_STARTED   11 /* "ZOR engine is not started !" */
#define ZOR_ERR_EXPAND_HEAP          12 /* "... Fail to expand ... heap !" */
#define ZOR_ERR_EXTEND_HEAP          13 /* "(Out of memory?) Fail to extend heap !" */
#define ZOR_ERR_NULL_POINTER         14 /* "ZOR receives a NULL pointer !" */
#define ZOR_ERR_MODE_SWITCH          15 /* "It is not allowed to switch mode now !" */
#define ZOR_ERR_REALLOC              16 /* "Fail to reallocate/resize the given block !" */
#define ZOR_ERR_NOT_IN_MODE          17 /* "This function is not supported in current mode !" */
#define ZOR_ERR_NOT_VIRTUAL          18 /* "This function can be applied to virtual heap only !" */
#define ZOR_ERR_BAD_ATTRIBUTES       19 /* "Invalid heap attributes specification !" */
#define ZOR_ERR_BAD_ARGUMENT         20 /* recorded without a report */
#define ZOR_ERR_REENTERED            21 /* "ZOR is called again from inside a call (signal handler?) !":
                                           * entered by a thread inside an export (a signal
                                           * handler); refused, nothing done */
#define ZOR_ERR_DEBUG_ONLY           32769 /* "This function is avalable in debug mode only !" */

/* The text of each error code: X(code, id) for the id of its text in
 * zor_string_table as a report against a user heap shows it. Against the
 * local heap (32767) code 2 shows 32606, "Local Heap allocation fails !";
 * against the root or buffer heap code 12 shows 32617 or 32618; a code not
 * listed shows 32601, "ZOR detects error !". The library's reports and
 * zor::Error both read this one table. */
#define ZOR_ERROR_TEXT_IDS(X) \
  X(1, 32605) X(2, 32607) X(3, 32608) X(4, 32609) X(5, 32610) X(6, 32611) X(7, 32612) \
  X(8, 32613) X(9, 32614) X(10, 32615) X(11, 32616) X(12, 32619) X(13, 32620) X(14, 32621) \
  X(15, 32622) X(16, 32623) X(17, 32624) X(18, 32625) X(19, 32626) X(21, 32628) X(32769, 32627)
#define ZOR_TEXT_ID_OTHER_ERROR 32601

/* ------------------------------------------------------------ query codes */

/* Whole-process figures (the heap argument is ignored); one uint32_t. */
#define ZOR_QUERY_ALLOCATED_BLOCKS       3
#define ZOR_QUERY_ALLOC_STAMP            4
#define ZOR_QUERY_ALLOC_COUNT            5
#define ZOR_QUERY_SEGMENT_ADD_STAMP      6
#define ZOR_QUERY_SEGMENT_ADD_COUNT      7
#define ZOR_QUERY_CREATE_STAMP           17
#define ZOR_QUERY_CREATE_COUNT           18
#define ZOR_QUERY_DESTROY_STAMP          33
#define ZOR_QUERY_DESTROY_COUNT          34
#define ZOR_QUERY_FREE_STAMP             49
#define ZOR_QUERY_FREE_COUNT             50
#define ZOR_QUERY_SEGMENT_RELEASE_STAMP  51
#define ZOR_QUERY_SEGMENT_RELEASE_COUNT  52
#define ZOR_QUERY_SEGMENTS               65
#define ZOR_QUERY_COMPACTION_COUNT       81
#define ZOR_QUERY_COMPACTION_STAMP       82
#define ZOR_QUERY_SEGMENTS_AGAIN         113
#define ZOR_QUERY_SEGMENT_BYTES          145

/* Figures of one user heap (2..999). */
#define ZOR_QUERY_HEAP_ALLOC_COUNT           16385 /* 0x4001 */
#define ZOR_QUERY_HEAP_ALLOC_STAMP           16386
#define ZOR_QUERY_HEAP_ALLOCATED_BLOCKS      16387
#define ZOR_QUERY_HEAP_CREATE_STAMP          16401
#define ZOR_QUERY_HEAP_FREE_COUNT            16433
#define ZOR_QUERY_HEAP_FREE_STAMP            16434
#define ZOR_QUERY_HEAP_SEGMENTS              16449
#define ZOR_QUERY_HEAP_COMPACTION_COUNT      16465
#define ZOR_QUERY_HEAP_COMPACTION_STAMP      16466
#define ZOR_QUERY_HEAP_TOTALS                16481 /* a ZORHeapTotals */
#define ZOR_QUERY_HEAP_BYTES_LESS_TRAILING   16513
#define ZOR_QUERY_HEAP_SEGMENT_BYTES         16529
#define ZOR_QUERY_HEAP_USED_HISTOGRAM        16545 /* 221 ZORSizeCount */
#define ZOR_QUERY_HEAP_FREE_HISTOGRAM        16546 /* 221 ZORSizeCount */
#define ZOR_QUERY_HEAP_USED_SIZES            16547
#define ZOR_QUERY_HEAP_FREE_SIZES            16548
#define ZOR_HISTOGRAM_ENTRIES                221

/* -------------------------------------------------------------- exports */

/* Every export below is reached by name here; its ordinal is in ZOR_EXPORTS.
 * "Reports" means: the code is left for ZORGetLastError, offered to the
 * handler and, while option 1 is on, shown as one line on standard error. */

/* The library's version: 10100 (1.01). Reports nothing. */
int32_t   ZORAPI ZORVersion(void);

/* Sets the module whose string table the message texts come from, for use
 * after ZORSetMessageByName(0); `save_as_default` non-zero also keeps it as
 * the default.  Returns the previous message module (or 0).  Reports nothing. */
ZORModule ZORAPI ZORSetMessageInstance(int32_t save_as_default, ZORModule m);

/* flag 1: look the message module up by its name for every text (the
 * default, ZORSetMessageModule); 0: use the module ZORSetMessageInstance
 * set.  Returns the flag given.  Reports nothing. */
int32_t   ZORAPI ZORSetMessageByName(int32_t flag);

/* Names the module whose texts are shown: "ZAVOZI95" (the library itself),
 * a path, a .so file or a bare name (docs/messages.md).  Returns 1;
 * 0 and no change for NULL or a name of 260 characters or more. */
int32_t   ZORAPI ZORSetMessageModule(const char* name);

/* Makes a heap of segments of `segment_size` bytes (rounded up to 256-byte
 * units; only the low 16 bits count, so at most 65280) with HEAP_ATTR_* bits.
 * The first call starts the engine.  Returns the heap number (2..999), or -1
 * after a report (10: the engine cannot start, for instance when the arena
 * cannot be used; 9: size 0; 1: table full; 2: no memory). */
int32_t   ZORAPI ZORCreateHeap(uint32_t segment_size, uint32_t attributes);

/* Destroys a heap of this process and gives its segments back.  Returns 1,
 * or 0 after a report (4 or 7: no such heap). */
int32_t   ZORAPI ZORDestroyHeap(int32_t heap);

/* A block of `size` bytes in `heap` (or a channel: HEAP_ID_PAGES,
 * HEAP_ID_TAGGED_PAGES with `size` in 32-byte units, HEAP_ID_LOCAL).
 * Returns its flat address, 3 bytes past its header and unaligned, or 0
 * after a report (9: larger than a segment holds; 8: out of space; 2: no
 * memory; 4: bad heap). */
ZORFlat   ZORAPI ZORAlloc(int32_t heap, uint32_t size);

/* A new block of `size` bytes with the old block's contents; the old block
 * is freed.  `heap` is the block's heap or -1 (the numbered heap that holds
 * it; a channel's block needs its channel's number).
 * Returns the new address, or 0 after a report, the old block left as it
 * was.  In the shared heaps the new block is never the old one; a block of
 * HEAP_ID_LOCAL on Win32 is resized by the system's LocalReAlloc, which may
 * keep the address. */
ZORFlat   ZORAPI ZORReAlloc(int32_t heap, ZORFlat address, uint32_t size);

/* Frees a block of this process; `heap` is its heap, -1 for the numbered
 * heap (0..999) that holds it, or a channel number (a page block, tagged or
 * local block needs its channel's: -1 does not look there, error 4).  Returns 1, or 0 after a report (3, 5, 6,
 * 7: not a live block; 14: address 0; 11: the engine has not started). */
int32_t   ZORAPI ZORFree(int32_t heap, ZORFlat address);

/* Copies the last operation (ZOR_OP_*) and error (ZOR_ERR_*) of the calling
 * thread's calls into `record`: another thread's calls never change what a
 * thread reads (a process with one thread reads what its calls left, as
 * ever).  Returns 1; 0 and nothing written for a NULL record, in direct mode, or
 * before the engine has started (unless a call failed because the arena
 * cannot be used: then the record tells that call's code). */
int32_t   ZORAPI ZORGetLastError(ZORLastError* record);

/* Sets option `code` (ZOR_OPTION_*) to `value`; the first call puts the
 * defaults in place.  Returns 1, or 0 when the option or value is refused
 * (option 16 once the engine has started reports 15). */
int32_t   ZORAPI ZORSetOption(int32_t code, int32_t value);

/* Installs the error handler held in `*cell` (kind ZOR_HANDLER_ERROR, count
 * at least 1).  Returns 1, or 0 and no change for another kind, a count
 * below 1 or a NULL cell.  The defaults, when first put in place, drop an
 * earlier handler. */
int32_t   ZORAPI ZORSetHandler(int32_t kind, int32_t count, const ZORHandler* cell);

/* Writes the figure `code` (ZOR_QUERY_*) into `out`: one uint32_t, a
 * ZORHeapTotals, or ZOR_HISTOGRAM_ENTRIES ZORSizeCount records, as the code
 * says.  Returns the statistics option (ZOR_OPTION_STATISTICS: 1 while
 * events are counted, else 0) whenever the query ran, also for a code it
 * does not know (nothing is written then); 0 after a report (a per-heap
 * code for a heap that is not a live user heap: 4; direct mode).  So the
 * result tells whether counts and stamps are live, not whether `out` was
 * written: structural figures are answered either way.  A NULL `out` is
 * written nothing. */
int32_t   ZORAPI ZORQuery(int32_t heap, uint32_t code, void* out);

/* kind 2: the heap of this process that holds `address`; kind
 * HEAP_ID_PAGES / HEAP_ID_TAGGED_PAGES: the region that holds it; kind
 * HEAP_ID_LOCAL: its local handle.  Returns that, or 0 (an address found
 * nowhere reports 3; another kind leaves 4 without a report). */
uint32_t  ZORAPI ZORGetHandle(int32_t kind, ZORFlat address);

/* `any` must be -1.  Returns the heap of this process, or the page channel,
 * whose block holds `address`; 0 after a report (3) when none does. */
int32_t   ZORAPI ZORFindHeap(int32_t any, ZORFlat address);

/* The 16:16 far pointer of an address in a segment of `heap` (-1: any).
 * Returns it, or 0 after a report (14: address 0; 4: bad heap; 2: the
 * segment has no selector, or its selector's entry of the process's own
 * descriptor table is held by the program itself, so the far pointer could
 * not be loaded here). */
ZORFar    ZORAPI ZORFlatToFar(int32_t heap, ZORFlat address);

/* The flat address a far pointer into a segment of `heap` (-1: any) names.
 * Returns it, or 0 after a report. */
ZORFlat   ZORAPI ZORFarToFlat(int32_t heap, ZORFar far_pointer);

/* Walks the segments of a HEAP_ATTR_VIRTUAL heap, newest first: `restart`
 * 1 gives the first, 0 the next.  Returns a segment handle (heap number
 * high, descriptor address low), or 0 at the end of the walk, or 0 after a
 * report for a heap whose segments cannot be walked. */
ZORSegmentHandle ZORAPI ZORNextSegment(int32_t heap, int32_t restart);

/* Fills `out` (37 bytes, packed) for the segment `handle` names.  Returns 1,
 * or 0 after a report (14: NULL record; a handle that names no segment). */
int32_t   ZORAPI ZORGetSegmentInfo(ZORSegmentHandle handle, ZORSegmentInfo* out);

/* Raises the segment's lock count (at most 255); a locked segment is never
 * given back when it empties.  Returns the new count, or -1 after a report. */
int32_t   ZORAPI ZORLockSegment(ZORSegmentHandle handle);

/* Lowers the segment's lock count (not below 0).  Returns the new count, or
 * -1 after a report. */
int32_t   ZORAPI ZORUnlockSegment(ZORSegmentHandle handle);

/* Returns the segment's lock count, or -1 after a report. */
int32_t   ZORAPI ZORGetSegmentLock(ZORSegmentHandle handle);

/* Discards every block of the segment, allocated or free, leaving one free
 * block; the lock count stays.  Returns 1, or 0 after a report. */
int32_t   ZORAPI ZORResetSegment(ZORSegmentHandle handle);

/* ------------------------------------------------ extensions (zorx_*) */

/* Beyond the ordinal set: names for blocks, quiet questions about an
 * address or a heap, and installing the arena's selectors.  They never report (no handler, no message line) and
 * leave the last operation and error of ZORGetLastError alone. */

/* Results of zorx_publish and zorx_withdraw. */
#define ZORX_DONE           0
#define ZORX_BAD_NAME       1 /* NULL, empty, longer than 63 bytes, or not printable ASCII */
#define ZORX_NAME_TAKEN     2 /* a running process has published this name, or one that ended kept it */
#define ZORX_DIRECTORY_FULL 3 /* every one of the arena's 1024 names is in use */
#define ZORX_NOT_YOUR_BLOCK 4 /* the address lies in no live region of this process */
#define ZORX_NOT_YOUR_NAME  5 /* another running process published this name */
#define ZORX_NOT_FOUND      6 /* no such name */
#define ZORX_NO_ARENA       7 /* the page provider's arena cannot be used */
#define ZORX_LONGEST_NAME   63

/* Answers of zorx_holder. */
#define ZORX_NOT_SHARED      (-1) /* outside the arena: memory of this process alone */
#define ZORX_HELD_ELSEWHERE  0    /* in the arena, but in no live region of this process */
#define ZORX_HELD_HERE       1    /* in a live region of this process */

/* Publishes `address` under `name` (1 to 63 printable ASCII characters) in the
 * arena's name directory, so that any process of the user finds it with
 * zorx_find.  The address must lie in a live region of this process (a block
 * of one of its heaps or a page block); the name must not be held by another
 * running process (a name whose publisher has ended is taken over).  Returns
 * ZORX_DONE or one of the ZORX_* reasons above.  A name goes when its
 * publisher withdraws it, when the region holding its address is given
 * back, or when its publisher has ended and the arena's reclamation runs. */
int32_t   ZORAPI zorx_publish(const char* name, ZORFlat address);

/* Publishes as zorx_publish, and keeps: the name and every heap and page
 * block of this process outlive it (read-only once it has ended: no process
 * allocates or frees in them) until any process of the user withdraws the
 * name, or the arena is removed.  While its publisher has ended, a kept name
 * is not published again.  Same results as zorx_publish. */
int32_t   ZORAPI zorx_publish_kept(const char* name, ZORFlat address);

/* The address published under `name` by a process that still runs, or kept
 * by one that has ended; 0 when there is none (or the name is no valid name,
 * or there is no arena).  A find that answers holds every heap and page block
 * of the publisher for this process: they stay, read-only once the publisher
 * has ended, until this process calls zorx_release(name) or ends.  A forked
 * child holds nothing until it finds the name itself. */
ZORFlat   ZORAPI zorx_find(const char* name);

/* Lets go of what zorx_find(name) held; once the publisher has ended and
 * nothing else holds its memory, it is given back by the next request of any
 * process.  Returns ZORX_DONE, ZORX_NOT_FOUND (this process holds nothing
 * under the name), ZORX_BAD_NAME or ZORX_NO_ARENA. */
int32_t   ZORAPI zorx_release(const char* name);

/* Withdraws `name`: only its publisher may, or anyone once the publisher has
 * ended (a kept name too: its publisher's memory then goes at the next
 * request of any process, unless a process that found it holds it).  Returns
 * ZORX_DONE, ZORX_NOT_FOUND, ZORX_NOT_YOUR_NAME, ZORX_BAD_NAME or
 * ZORX_NO_ARENA. */
int32_t   ZORAPI zorx_withdraw(const char* name);

/* Whose memory `address` is: ZORX_HELD_HERE (a live region of this process),
 * ZORX_HELD_ELSEWHERE (the arena, but no live region of this process: another
 * process's block, or free pages) or ZORX_NOT_SHARED (outside the arena). */
int32_t   ZORAPI zorx_holder(ZORFlat address);

/* The user heap (2..999) whose segment holds `address`, or the page channel
 * (HEAP_ID_PAGES, HEAP_ID_TAGGED_PAGES) whose block holds it, in this
 * process; -1 when none does.  Any address inside the block will do. */
int32_t   ZORAPI zorx_heap_of(ZORFlat address);

/* The largest payload one block of `heap` can have (its segment size less
 * the segment's lock byte and the block header); 0 when `heap` is no live
 * heap of this process.  Larger data belongs in page blocks. */
uint32_t  ZORAPI zorx_largest_block(int32_t heap);

/* Installs every live selector of the arena into this process's local
 * descriptor table where the system allows it (x86 Linux).  A far pointer
 * from ZORFlatToFar loads into a segment register at once; any other far
 * base (the one in front of a page, tagged or direct block, or another
 * process's) only after this call.  Returns how many entries it wrote or
 * found already there; 0 when there are none or the system keeps no table
 * of the process's (Win32, kernels without modify_ldt);
 * ZORX_SELECTORS_HELD_BY_HOST when the program itself holds the entry of a
 * live selector (installed with modify_ldt): that entry is never
 * overwritten, so far pointers with that selector do not load here (the
 * other selectors are installed).  The library keeps the entries a program
 * holds when it first takes memory from every selector it hands out. */
#define ZORX_SELECTORS_HELD_BY_HOST (-1)
int32_t   ZORAPI zorx_install_selectors(void);

/* Locks between processes: a mutex and a reader-writer lock that live in
 * shared memory (a block of any heap, a page block) and work between every
 * process of the user that maps the arena.  Their memory is ZORX_MUTEX_BYTES
 * and ZORX_SHARED_MUTEX_BYTES of fixed layout, the same for 32-bit and 64-bit
 * processes, at an address that is a multiple of ZORX_LOCK_ALIGNMENT: blocks
 * have no alignment of their own, so allocate ZORX_LOCK_ALIGNMENT - 1 bytes
 * more and round up with ZORX_ALIGN_LOCK (the C++ layer does this itself).
 * They are initialised once, by one process, before any other uses them, and
 * need no destruction.  A holder is a process: threads of one process share
 * its hold, and a thread must not lock again what its process holds.
 *
 * The mutex is robust: when its holder ends while holding it, the next
 * locker gets it with ZORX_LOCK_OWNER_DIED; the data it guards may be half
 * changed, so that locker mends it and calls zorx_mutex_consistent before
 * unlocking.  Unlocked without that, the mutex is left unrecoverable.
 *
 * The reader-writer lock lets no class starve: while a writer waits, new
 * readers wait behind it; when a writer leaves, every reader that waited goes
 * in before the next writer.  A writer that ends while holding it is let go,
 * and so are the holds of a reader that ends, for the first 12 reader
 * processes at a time; holds of readers past those stay held when their
 * process ends (the timed forms then answer ZORX_LOCK_TIMEOUT).
 *
 * `timeout_ms`: ZORX_WAIT_FOREVER, 0 for a try, or the longest wait in
 * milliseconds.  No lock function reports or touches the last error. */
#define ZORX_MUTEX_BYTES          16
#define ZORX_SHARED_MUTEX_BYTES   152
#define ZORX_LOCK_ALIGNMENT       4
#define ZORX_ALIGN_LOCK(address)  (((address) + (ZORX_LOCK_ALIGNMENT - 1)) & ~(ZORX_LOCK_ALIGNMENT - 1))
#define ZORX_WAIT_FOREVER         (-1)

/* Results of the lock functions. */
#define ZORX_LOCKED               0 /* done: locked (or unlocked, initialised, marked consistent) */
#define ZORX_LOCK_OWNER_DIED      1 /* locked, but the holder before ended inside: mend, then mark consistent */
#define ZORX_LOCK_TIMEOUT         2 /* not locked: held by another process for the whole wait (or the try) */
#define ZORX_LOCK_UNRECOVERABLE   3 /* not locked: a holder died and the next one unlocked without mending */
#define ZORX_LOCK_BAD_ADDRESS     4 /* NULL, not aligned to ZORX_LOCK_ALIGNMENT, or no initialised lock there */
#define ZORX_LOCK_NOT_HELD        5 /* unlock or mend of a lock this process does not hold (so) */
#define ZORX_LOCK_NO_OWNER        6 /* this process cannot be named to the arena (no arena, no owner slot) */

/* A number that names this process among the processes of the arena while
 * it runs (its owner slot and how often that slot has been taken), so no two
 * processes that run at the same time have the same one, and a forked child
 * has its own; 0 when the arena cannot be used.  The C++ layer's allocators
 * keep it to tell a container of this process from another's. */
uint32_t  ZORAPI zorx_process_token(void);

/* Makes an unlocked mutex at `mutex`: ZORX_LOCKED, or ZORX_LOCK_BAD_ADDRESS
 * for NULL or an address that is not aligned. */
int32_t   ZORAPI zorx_mutex_init(void* mutex);
/* ZORX_LOCKED or ZORX_LOCK_OWNER_DIED (held now either way);
 * ZORX_LOCK_TIMEOUT, ZORX_LOCK_UNRECOVERABLE, ZORX_LOCK_BAD_ADDRESS or
 * ZORX_LOCK_NO_OWNER (not held).  A try (0) also takes a mutex whose holder
 * has ended. */
int32_t   ZORAPI zorx_mutex_lock(void* mutex, int32_t timeout_ms);
/* ZORX_LOCKED, ZORX_LOCK_NOT_HELD, ZORX_LOCK_BAD_ADDRESS or
 * ZORX_LOCK_NO_OWNER.  A mutex taken with ZORX_LOCK_OWNER_DIED and not marked
 * consistent is unrecoverable from then on. */
int32_t   ZORAPI zorx_mutex_unlock(void* mutex);
/* Marks what a mutex taken with ZORX_LOCK_OWNER_DIED guards as mended:
 * ZORX_LOCKED, or ZORX_LOCK_NOT_HELD when this process does not hold it so. */
int32_t   ZORAPI zorx_mutex_consistent(void* mutex);
/* Makes an unlocked reader-writer lock at `lock`, as zorx_mutex_init. */
int32_t   ZORAPI zorx_shared_mutex_init(void* lock);
/* The writer's side: as zorx_mutex_lock; ZORX_LOCK_OWNER_DIED tells that a
 * writer that ended inside was let go on the way (the lock is held). */
int32_t   ZORAPI zorx_shared_mutex_lock(void* lock, int32_t timeout_ms);
/* ZORX_LOCKED, or ZORX_LOCK_NOT_HELD when this process is not its writer. */
int32_t   ZORAPI zorx_shared_mutex_unlock(void* lock);
/* The readers' side: as zorx_shared_mutex_lock. */
int32_t   ZORAPI zorx_shared_mutex_lock_shared(void* lock, int32_t timeout_ms);
/* ZORX_LOCKED, or ZORX_LOCK_NOT_HELD when this process holds no read of it. */
int32_t   ZORAPI zorx_shared_mutex_unlock_shared(void* lock);

/* The library's own message texts, in the form every text module exports. */
extern const ZORStringEntry zor_string_table[];

/* ------------------------------------------------------------- ordinals */

/* ZOR_EXPORTS(X) expands X(ordinal, name) for each export of the interface,
 * in ordinal order.  ZAVOZI95.DLL exports each by this ordinal, and only 101
 * (ZORVersion) also by name; its module-definition file is generated from
 * this table.  ELF has no ordinals: on Linux every export is reached by its
 * name and the ordinals stay part of the interface as data. */
#define ZOR_EXPORTS(X)              \
    X(101, ZORVersion)              \
    X(102, ZORSetMessageInstance)   \
    X(103, ZORSetMessageByName)     \
    X(104, ZORSetMessageModule)     \
    X(111, ZORCreateHeap)           \
    X(112, ZORDestroyHeap)          \
    X(113, ZORAlloc)                \
    X(114, ZORReAlloc)              \
    X(115, ZORFree)                 \
    X(116, ZORGetLastError)         \
    X(117, ZORSetOption)            \
    X(118, ZORSetHandler)           \
    X(119, ZORQuery)                \
    X(120, ZORGetHandle)            \
    X(121, ZORFindHeap)             \
    X(122, ZORFlatToFar)            \
    X(123, ZORFarToFlat)            \
    X(141, ZORNextSegment)          \
    X(142, ZORGetSegmentInfo)       \
    X(143, ZORLockSegment)          \
    X(144, ZORUnlockSegment)        \
    X(145, ZORGetSegmentLock)       \
    X(146, ZORResetSegment)

/* The closing entry keeps the list free of a trailing comma, which C89 refuses. */
#define ZOR_ORDINAL_ENUM_ENTRY(ordinal, name) ZOR_ORDINAL_##name = ordinal,
enum ZOROrdinal { ZOR_EXPORTS(ZOR_ORDINAL_ENUM_ENTRY) ZOR_ORDINAL_HIGHEST = 146 };
#define ZOR_EXPORT_COUNT 23
#undef ZOR_ORDINAL_ENUM_ENTRY

/* The zorx_* functions lie beside the interface's ordinals: ZAVOZI95.DLL
 * exports them by name and by these ordinals, from 201 on. */
#define ZORX_EXPORTS(X)             \
    X(201, zorx_publish)            \
    X(202, zorx_find)               \
    X(203, zorx_withdraw)           \
    X(204, zorx_holder)             \
    X(205, zorx_heap_of)            \
    X(206, zorx_largest_block)      \
    X(207, zorx_install_selectors)  \
    X(208, zorx_publish_kept)       \
    X(209, zorx_release)            \
    X(230, zorx_mutex_init)         \
    X(231, zorx_mutex_lock)         \
    X(232, zorx_mutex_unlock)       \
    X(233, zorx_mutex_consistent)   \
    X(234, zorx_shared_mutex_init)  \
    X(235, zorx_shared_mutex_lock)  \
    X(236, zorx_shared_mutex_unlock) \
    X(237, zorx_shared_mutex_lock_shared) \
    X(238, zorx_shared_mutex_unlock_shared) \
    X(220, zorx_process_token)
#define ZORX_EXPORT_COUNT 19

#ifdef __cplusplus
}
#endif

#endif /* ZAVOZI95_H */

/*
 * Looks message texts up by id in a module, opened by name for that one lookup or held as an
 * instance handle. The setters choose the source through the engine state, which also holds the
 * result buffers; the library's own table needs none of it.
 */
#include "frame/message_texts.h"

#include <cstring>

#include "frame/engine_state.h"
#include "resources/message_table.h"
#include "zavozi95.h"

namespace zavozi95 {

const char* LoadMessage(uint32_t id) {
  EngineState& e = Engine();
  const bool by_name = e.messages_by_name != 0;
  ModuleHandle module = by_name ? LoadLibraryA(e.message_module) : e.message_instance;
  if (module != nullptr) {
    e.ring_index = (e.ring_index + 1) % kRingBuffers;
    char* buffer = e.message_ring[e.ring_index];
    if (LoadStringA(module, id, buffer, kTextBufferSize) > 0) {
      // The text is already copied into the ring, so it outlives the module.
      if (by_name) FreeLibrary(module);
      return buffer;
    }
  }
  if (by_name && module != nullptr) FreeLibrary(module);
  // This also blanks an earlier text that a caller still holds in buffer 0.
  e.message_ring[0][0] = '\0';
  return e.message_ring[0];
}

const char* OwnMessageText(uint32_t id) {
#define ZOR_OWN_TEXT_CASE(name, number, text) \
  case number: return text;
  switch (id) {
    ZOR_MESSAGE_TABLE(ZOR_OWN_TEXT_CASE)
    default: return "";
  }
#undef ZOR_OWN_TEXT_CASE
}

int32_t SetMessageModuleName(const char* name) {
  if (name == nullptr) return 0;
  const size_t length = strnlen(name, kModuleNameCapacity);
  // No terminator was found within the capacity, so the longest name taken is one character
  // shorter.
  if (length == kModuleNameCapacity) return 0;
  memcpy(Engine().message_module, name, length + 1);
  return 1;
}

}  // namespace zavozi95

namespace zavozi95 {

ZORModule ServeSetMessageInstance(int32_t save_as_default, ZORModule instance) {
  EngineState& e = Engine();
  if (save_as_default != 0) e.default_message_instance = instance;
  if (instance != nullptr) {
    ZORModule previous = e.message_instance;
    e.message_instance = instance;
    return previous;
  }
  // A null instance with save_as_default set has just cleared the default, so both handles end
  // null.
  e.message_instance = e.default_message_instance;
  return nullptr;
}

int32_t ServeSetMessageByName(int32_t flag) {
  Engine().messages_by_name = flag;
  return flag;
}

int32_t ServeSetMessageModule(const char* name) {
  return SetMessageModuleName(name);
}

}  // namespace zavozi95

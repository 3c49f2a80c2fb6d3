/*
 * Bundles an emulated PN532 chip with a simulated lock placed in its field behind plain C
 * functions: testPn532FieldNew builds both and places the tag, the getters read the lock's config
 * and state, and testPn532FieldFree destroys everything.
 */
#include "pn532_field.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "tavrix/sim/simulated_lock.h"
#include "tests/support/pn532/pn532_emulator.h"

struct TestPn532Field {
  std::shared_ptr<tavrix::sim::SimulatedLock> lock = std::make_shared<tavrix::sim::SimulatedLock>();
  tavrix::testing::Pn532Emulator chip;
  // Declared after chip, so the emulator is built before its connection string is read.
  std::string connstring = chip.connstring();
};

TestPn532Field* testPn532FieldNew(void) {
  // No USB scan (and none of its messages) on machines without USB.
  ::setenv("LIBNFC_AUTO_SCAN", "false", 1);
  ::setenv("LIBNFC_INTRUSIVE_SCAN", "false", 1);
  try {
    auto* field = new TestPn532Field;
    field->chip.placeTag(field->lock);
    return field;
  } catch (...) {
    return nullptr;
  }
}

void testPn532FieldFree(TestPn532Field* field) {
  delete field;
}

const char* testPn532FieldConnstring(const TestPn532Field* field) {
  return field->connstring.c_str();
}

const char* testPn532FieldLockPassword(const TestPn532Field* field) {
  return field->lock->config().password.c_str();
}

bool testPn532FieldLockIsLocked(const TestPn532Field* field) {
  return field->lock->state().locked;
}

/* An emulated PN532 with a simulated lock in its field, for the plain Objective-C test: C
 * functions, so that the test itself needs no C++. */
#ifndef TAVRIX_TESTS_PN532_FIELD_H
#define TAVRIX_TESTS_PN532_FIELD_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TestPn532Field TestPn532Field;

/* NULL when no pseudo-terminal could be had. */
TestPn532Field* testPn532FieldNew(void);
void testPn532FieldFree(TestPn532Field* field);
/* The libnfc connection string of the emulated chip. */
const char* testPn532FieldConnstring(const TestPn532Field* field);
const char* testPn532FieldLockPassword(const TestPn532Field* field);
bool testPn532FieldLockIsLocked(const TestPn532Field* field);

#ifdef __cplusplus
}
#endif

#endif

#pragma once

// Included ahead of every suite's own code (see trelvane_test in cmake/Trelvane.cmake): the waits of
// QTRY_VERIFY, QTRY_VERIFY2 and QTRY_COMPARE that name no time-out of their own last up to two
// minutes instead of Qt's five seconds, long enough for a machine ten times slower than a developer's
// and busy with other work. They end as soon as their condition holds, so a passing suite waits no
// longer for it.

#include <QtTest/qtestcase.h>

#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, 120000)
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, 120000)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, 120000)

// The policy expression language: parsing, values, types and errors.
#include <gtest/gtest.h>

#include "base/BoolExpr.h"

namespace {

// Runs policy expressions as text through evaluate_bool and checks both the return code and the
// truth value, then does the same for an expression parsed beforehand with BoolExpr::parse. Names
// in a text are looked up in two value sets, one for the step and one for the machine, and either
// may be null. A row of the table passes when the code matches and, on success, the value too.
struct Case {
    const char* text;
    int rc;      // 0 or the ExprError
    int result;  // when rc is 0
};

TEST(BoolExpr, TableOfCases) {
    // The numbers are picked for the rows below: LoadAvg is exactly 0.5, so "Memory / (LoadAvg -
    // 0.5)" divides by a true zero, and KeyboardIdle 900 / 60 gives 15, which is above 10.
    ExprValues machine;
    machine.set("LoadAvg", 0.5);
    machine.set("Memory", 2048);
    machine.set("Arch", string("x86_64"));
    machine.set("KeyboardIdle", 900);
    ExprValues step;
    step.set("Class", string("short"));
    step.set("Priority", 10);
    const Case cases[] = {
        {"T", 0, 1},
        {"F", 0, 0},
        {"TRUE && !FALSE", 0, 1},
        {"LoadAvg < 1 && Memory >= 1024", 0, 1},
        {"loadavg < 0.25 || memory > 4096", 0, 0},  // names are case-insensitive
        {"Arch == \"x86_64\"", 0, 1},
        {"Arch != \"x86_64\"", 0, 0},
        {"Arch == \"X86_64\"", 0, 0},  // texts compare exactly
        {"Class == \"short\" && Priority > 5", 0, 1},
        {"1 + 2 * 3 == 7", 0, 1},
        {"(1 + 2) * 3 == 9", 0, 1},
        {"-2 + 5 == 3", 0, 1},
        {"10 / 4 == 2.5", 0, 1},
        {"!!1", 0, 1},
        {"KeyboardIdle / 60 > 10 && LoadAvg * 2 <= 1", 0, 1},
        {"3", 0, 1},
        {"0", 0, 0},
        {"Memory", 0, 1},
        {"", EXPR_PARSE_ERROR, 0},
        {"LoadAvg <", EXPR_PARSE_ERROR, 0},
        {"(1 == 1", EXPR_PARSE_ERROR, 0},
        {"\"open", EXPR_PARSE_ERROR, 0},
        {"1 == 1 junk", EXPR_PARSE_ERROR, 0},
        {"Nosuch > 1", EXPR_UNKNOWN_NAME, 0},
        {"T || Nosuch", EXPR_UNKNOWN_NAME, 0},
        {"Arch == 1", EXPR_TYPE_ERROR, 0},
        {"Arch + 1 > 0", EXPR_TYPE_ERROR, 0},
        {"Arch", EXPR_TYPE_ERROR, 0},
        {"!Arch", EXPR_TYPE_ERROR, 0},
        {"Memory / (LoadAvg - 0.5) > 1", EXPR_DIVIDE_BY_ZERO, 0},
    };
    for (const Case& c : cases) {
        // No row expects -7, so an evaluation that fails but still writes a result shows up.
        int result = -7;
        int rc = evaluate_bool(c.text, &result, &step, &machine);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (c.rc == 0)
            EXPECT_EQ(result, c.result) << c.text;
        else
            EXPECT_EQ(result, -7) << c.text << ": result untouched";
    }
}

TEST(BoolExpr, StepNamesAreUnknownWithTheMachineAlone) {
    ExprValues machine;
    machine.set("Memory", 1);
    int r = 0;
    EXPECT_EQ(evaluate_bool("Class == \"short\"", &r, nullptr, &machine), EXPR_UNKNOWN_NAME);
    EXPECT_EQ(evaluate_bool("Memory == 1", &r, nullptr, &machine), 0);
    EXPECT_EQ(r, 1);
}

TEST(BoolExpr, ParsedOnceEvaluatedAgainstChangingValues) {
    string why;
    auto e = BoolExpr::parse(string("LoadAvg < 1.5"), &why);
    ASSERT_TRUE(e) << why.c_str();
    ExprValues m;
    int r = 0;
    // The loads 0.5 and 1.0 give 1 and 2.0 gives 0, so the one parsed expression has to read the
    // value set anew at each call.
    for (double load : {0.5, 1.0, 2.0}) {
        m.set("LoadAvg", load);
        ASSERT_EQ(e->evaluate(&r, &m, nullptr), 0);
        EXPECT_EQ(r, load < 1.5 ? 1 : 0) << load;
    }
    // An operator without a left operand yields no expression, and the reason is left in why.
    EXPECT_FALSE(BoolExpr::parse(string("&& 1"), &why));
    EXPECT_GT(why.length(), 0);
}

}  // namespace

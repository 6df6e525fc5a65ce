// The boolean expression language of the START, SUSPEND, CONTINUE, VACATE and KILL
// settings (docs/expressions.md):
//   or   := and {"||" and}          and  := not {"&&" not}
//   not  := "!" not | cmp           cmp  := sum [("=="|"!="|"<"|"<="|">"|">=") sum]
//   sum  := term {("+"|"-") term}   term := unary {("*"|"/") unary}
//   unary := "-" unary | atom
//   atom := number | "text" | T | F | TRUE | FALSE | name | "(" or ")"
// Values are numbers or texts; T, TRUE, F and FALSE are the numbers 1 and 0 and a
// number is true when it is not 0. Numbers compare as numbers, texts exactly (and in
// byte order for < and >); a text against a number is a type error. Names are looked
// up in the contexts given to the evaluation, in order. An expression is parsed once
// and evaluated many times, from any number of threads.
#pragma once

#include <memory>
#include <vector>

#include "base/zvstring.h"

struct ExprValue {
    enum Kind { NUMBER = 0, TEXT = 1 };
    Kind kind = NUMBER;
    double number = 0;
    string text;
    static ExprValue num(double v) {
        ExprValue e;
        e.number = v;
        return e;
    }
    static ExprValue str(const string& v) {
        ExprValue e;
        e.kind = TEXT;
        e.text = v;
        return e;
    }
};

// The id of a name (case-insensitive), the same for the whole process; names are
// interned on first use.
int zv_expr_name_id(const char* name);

// Names an evaluation can look up: a context answers true and the value for the
// names it knows.
class ExprContext {
public:
    virtual ~ExprContext() = default;
    virtual bool value(int nameId, ExprValue& out) const = 0;
};

// A context of named values set one by one (machines, steps, tests).
class ExprValues : public ExprContext {
public:
    void set(const char* name, double v);
    void set(const char* name, const string& v);
    bool value(int nameId, ExprValue& out) const override;

private:
    std::vector<std::pair<int, ExprValue>> values_;
};

enum ExprError {
    EXPR_PARSE_ERROR = -1,
    EXPR_UNKNOWN_NAME = -2,
    EXPR_TYPE_ERROR = -3,
    EXPR_DIVIDE_BY_ZERO = -4,
};

class BoolExpr {
public:
    struct Node;
    // The parsed expression, or null with the reason in why.
    static std::unique_ptr<BoolExpr> parse(const string& text, string* why = nullptr);
    ~BoolExpr();
    BoolExpr(const BoolExpr&) = delete;
    BoolExpr& operator=(const BoolExpr&) = delete;

    // 0 and the result (1 or 0) stored, or a negative ExprError.
    int evaluate(int* result, const ExprContext* c1, const ExprContext* c2) const;
    const string& text() const { return text_; }

private:
    BoolExpr() = default;
    string text_;
    Node* root_ = nullptr;
};

// evaluate_bool(expression, result, context1, context2, flag): stores 1 or 0 in
// result and answers 0; a negative value when the text does not parse, a name is
// unknown in the given contexts, the types do not match or a division is by zero.
// The text form parses each call; hold a BoolExpr to parse once.
int evaluate_bool(const BoolExpr* e, int* result, const ExprContext* c1, const ExprContext* c2, int flag = 0);
int evaluate_bool(const char* text, int* result, const ExprContext* c1, const ExprContext* c2, int flag = 0);

// Parser and evaluator of the boolean expression language.
#include "base/BoolExpr.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Guards the map behind names(), which hands out a bare reference; a caller must hold this lock
// for as long as it uses the map.
std::mutex g_names_lock;
std::unordered_map<std::string, int>& names() {
    // Built on first use, so names can be registered during static initialisation of other
    // sources.
    static std::unordered_map<std::string, int> m;
    return m;
}

std::string lower(const char* s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

}  // namespace

// Turns a name into a small number that is the same for any mix of upper and lower case. Numbers
// follow the order of first use: Cpus gets 0, Memory gets 1, and CPUS later gets 0 again. Entries
// are not removed, so an id kept in a syntax tree stays valid.
int zv_expr_name_id(const char* name) {
    std::lock_guard<std::mutex> g(g_names_lock);
    auto& m = names();
    // The map's size is read before the insertion and serves as the new id; for a known name
    // emplace() changes nothing and yields the existing entry.
    auto it = m.emplace(lower(name), static_cast<int>(m.size()));
    return it.first->second;
}

// Replaces the value in place if the name is already present, so each id occurs once in values_.
// The kind may change as well, from text to number or back.
void ExprValues::set(const char* name, double v) {
    int id = zv_expr_name_id(name);
    for (auto& p : values_)
        if (p.first == id) {
            p.second = ExprValue::num(v);
            return;
        }
    values_.emplace_back(id, ExprValue::num(v));
}

void ExprValues::set(const char* name, const string& v) {
    int id = zv_expr_name_id(name);
    for (auto& p : values_)
        if (p.first == id) {
            p.second = ExprValue::str(v);
            return;
        }
    values_.emplace_back(id, ExprValue::str(v));
}

// Leaves out untouched when the id is absent, which lets eval() go on to the second context with
// the same variable.
bool ExprValues::value(int nameId, ExprValue& out) const {
    for (const auto& p : values_)
        if (p.first == nameId) {
            out = p.second;
            return true;
        }
    return false;
}

// ---- syntax tree

struct BoolExpr::Node {
    // NUM, TEXT and NAME are leaves, NOT and NEG use a alone, and the others need both children.
    // eval() follows a and b without a null test, so the parser must not build an incomplete node.
    enum Op { NUM, TEXT, NAME, NOT, NEG, OR, AND, EQ, NE, LT, LE, GT, GE, ADD, SUB, MUL, DIV };
    Op op;
    double number = 0;
    string text;
    int name = -1;
    Node* a = nullptr;
    Node* b = nullptr;
    explicit Node(Op o) : op(o) {}
    // A node owns its children, so deleting the root frees the whole tree.
    ~Node() {
        delete a;
        delete b;
    }
};

namespace {

using Node = BoolExpr::Node;

// Recursive descent with one method per precedence level, from loosest to tightest: or, and, not,
// comparison, sum, term, unary minus, atom. A method returns a tree that its caller owns, or null
// after an error, in which case it has already freed its own partial tree.
class Parser {
public:
    explicit Parser(const char* s) : p_(s) {}
    Node* parseAll(string* why) {
        Node* n = parseOr();
        skip();
        // A complete expression may be followed by blanks only. For 1 2 the tree for 1 is thrown
        // away and the rest is reported as unexpected.
        if (n && *p_) {
            delete n;
            n = nullptr;
            if (error_.empty()) error_ = std::string("unexpected text at \"") + p_ + "\"";
        }
        if (!n && why) *why = string(error_.c_str());
        return n;
    }

private:
    void skip() {
        while (*p_ && std::isspace(static_cast<unsigned char>(*p_))) ++p_;
    }
    // Matches a plain prefix without looking at what follows, so callers must try longer tokens
    // before shorter ones.
    bool eat(const char* tok) {
        skip();
        size_t n = std::strlen(tok);
        if (std::strncmp(p_, tok, n) != 0) return false;
        p_ += n;
        return true;
    }
    Node* fail(const char* what) {
        // The first error is kept, since it lies closest to the actual mistake.
        if (error_.empty())
            error_ = std::string(what) + (*p_ ? std::string(" at \"") + p_ + "\"" : " at the end");
        return nullptr;
    }
    // Takes over both operands. When the right one failed to parse, the left is freed here, so the
    // loops can pass a parse result straight in and stop on null.
    Node* binary(Node::Op op, Node* a, Node* b) {
        if (!b) {
            delete a;
            return nullptr;
        }
        Node* n = new Node(op);
        n->a = a;
        n->b = b;
        return n;
    }
    Node* parseOr() {
        Node* n = parseAnd();
        while (n && eat("||")) n = binary(Node::OR, n, parseAnd());
        return n;
    }
    Node* parseAnd() {
        Node* n = parseNot();
        while (n && eat("&&")) n = binary(Node::AND, n, parseNot());
        return n;
    }
    Node* parseNot() {
        skip();
        // The second test leaves != to parseCmp(). Since this level lies above comparison, !1 == 2
        // means !(1 == 2) and gives 1. A negated right operand needs parentheses, as in 1 == (!0).
        if (p_[0] == '!' && p_[1] != '=') {
            ++p_;
            Node* a = parseNot();
            if (!a) return nullptr;
            Node* n = new Node(Node::NOT);
            n->a = a;
            return n;
        }
        return parseCmp();
    }
    Node* parseCmp() {
        Node* n = parseSum();
        if (!n) return nullptr;
        // The two-character operators come first; otherwise <= would be taken as < and the = left
        // over would fail as a value.
        static const struct {
            const char* tok;
            Node::Op op;
        } ops[] = {{"==", Node::EQ}, {"!=", Node::NE}, {"<=", Node::LE},
                   {">=", Node::GE}, {"<", Node::LT},  {">", Node::GT}};
        // At most one comparison is taken per level, so 1 < 2 < 3 is rejected by parseAll() at the
        // second <, while (1 < 2) < 3 is accepted.
        for (auto& o : ops)
            if (eat(o.tok)) return binary(o.op, n, parseSum());
        return n;
    }
    Node* parseSum() {
        Node* n = parseTerm();
        // Looping instead of recursing to the right makes the operators group from the left: 10 -
        // 4 - 3 is (10 - 4) - 3, that is 3.
        while (n) {
            if (eat("+"))
                n = binary(Node::ADD, n, parseTerm());
            else if (eat("-"))
                n = binary(Node::SUB, n, parseTerm());
            else
                break;
        }
        return n;
    }
    Node* parseTerm() {
        Node* n = parseUnary();
        while (n) {
            if (eat("*"))
                n = binary(Node::MUL, n, parseUnary());
            else if (eat("/"))
                n = binary(Node::DIV, n, parseUnary());
            else
                break;
        }
        return n;
    }
    Node* parseUnary() {
        // Binds tighter than * and /, and may be repeated: -2 * 3 is (-2) * 3, and --2 is 2.
        if (eat("-")) {
            Node* a = parseUnary();
            if (!a) return nullptr;
            Node* n = new Node(Node::NEG);
            n->a = a;
            return n;
        }
        return parseAtom();
    }
    Node* parseAtom() {
        skip();
        if (eat("(")) {
            Node* n = parseOr();
            if (!n) return nullptr;
            if (!eat(")")) {
                delete n;
                return fail("\")\" expected");
            }
            return n;
        }
        if (*p_ == '"') {
            // Text runs to the next quote and has no escape character, so it cannot contain a
            // quote itself. Blanks inside are kept.
            const char* start = ++p_;
            while (*p_ && *p_ != '"') ++p_;
            if (*p_ != '"') return fail("unterminated text");
            Node* n = new Node(Node::TEXT);
            n->text = string(start, static_cast<int>(p_ - start));
            ++p_;
            return n;
        }
        if (std::isdigit(static_cast<unsigned char>(*p_)) ||
            (*p_ == '.' && std::isdigit(static_cast<unsigned char>(p_[1])))) {
            char* end = nullptr;
            // strtod() decides where the number ends, so forms such as 1e3 are accepted too. A
            // sign does not reach it, as parseUnary() has taken it already.
            double v = std::strtod(p_, &end);
            if (end == p_) return fail("number expected");
            p_ = end;
            Node* n = new Node(Node::NUM);
            n->number = v;
            return n;
        }
        if (std::isalpha(static_cast<unsigned char>(*p_)) || *p_ == '_') {
            const char* start = p_;
            while (std::isalnum(static_cast<unsigned char>(*p_)) || *p_ == '_' || *p_ == '.') ++p_;
            std::string word(start, static_cast<size_t>(p_ - start));
            // These four words are constants in capitals only; true in small letters is an
            // ordinary name. A dot is allowed in a name after its first character.
            if (word == "T" || word == "TRUE" || word == "F" || word == "FALSE") {
                Node* n = new Node(Node::NUM);
                n->number = (word[0] == 'T') ? 1 : 0;
                return n;
            }
            Node* n = new Node(Node::NAME);
            n->name = zv_expr_name_id(word.c_str());
            n->text = string(word.c_str());
            return n;
        }
        return fail("value expected");
    }

    const char* p_;
    std::string error_;
};

// Walks the tree from the bottom up and returns 0 or an error code. The rc < 0 tests pass errors
// upwards, so the codes have to be negative. Truth values are the numbers 1 and 0, which is why a
// comparison can be used in arithmetic.
int eval(const Node* n, const ExprContext* c1, const ExprContext* c2, ExprValue& out) {
    switch (n->op) {
        case Node::NUM:
            out.kind = ExprValue::NUMBER;
            out.number = n->number;
            return 0;
        case Node::TEXT:
            out = ExprValue::str(n->text);
            return 0;
        case Node::NAME:
            // The first context wins when both know the name; either may be null.
            if (c1 && c1->value(n->name, out)) return 0;
            if (c2 && c2->value(n->name, out)) return 0;
            return EXPR_UNKNOWN_NAME;
        default:
            break;
    }
    ExprValue a;
    int rc = eval(n->a, c1, c2, a);
    if (rc < 0) return rc;
    if (n->op == Node::NOT || n->op == Node::NEG) {
        if (a.kind != ExprValue::NUMBER) return EXPR_TYPE_ERROR;
        out.kind = ExprValue::NUMBER;
        out.number = n->op == Node::NOT ? (a.number == 0 ? 1 : 0) : -a.number;
        return 0;
    }
    if (n->op == Node::OR || n->op == Node::AND) {
        if (a.kind != ExprValue::NUMBER) return EXPR_TYPE_ERROR;
        // Any number other than 0 counts as true. As there is no short cut, x != 0 && 1 / x > 2
        // with x = 0 returns EXPR_DIVIDE_BY_ZERO and not 0.
        bool av = a.number != 0;
        // Both sides are evaluated: an error on either side is an error.
        ExprValue b;
        rc = eval(n->b, c1, c2, b);
        if (rc < 0) return rc;
        if (b.kind != ExprValue::NUMBER) return EXPR_TYPE_ERROR;
        bool bv = b.number != 0;
        out.kind = ExprValue::NUMBER;
        out.number = (n->op == Node::OR ? (av || bv) : (av && bv)) ? 1 : 0;
        return 0;
    }
    ExprValue b;
    rc = eval(n->b, c1, c2, b);
    if (rc < 0) return rc;
    // Nothing is converted between kinds: 5 == "5" is a type error, not false.
    if (a.kind != b.kind) return EXPR_TYPE_ERROR;
    out.kind = ExprValue::NUMBER;
    if (a.kind == ExprValue::TEXT) {
        // Texts compare byte by byte and with regard to case, so "10" < "9" is true although the
        // numbers would order the other way.
        int c = std::strcmp(a.text.c_str(), b.text.c_str());
        switch (n->op) {
            case Node::EQ:
                out.number = c == 0;
                return 0;
            case Node::NE:
                out.number = c != 0;
                return 0;
            case Node::LT:
                out.number = c < 0;
                return 0;
            case Node::LE:
                out.number = c <= 0;
                return 0;
            case Node::GT:
                out.number = c > 0;
                return 0;
            case Node::GE:
                out.number = c >= 0;
                return 0;
            default:
                return EXPR_TYPE_ERROR;  // arithmetic on texts
        }
    }
    double x = a.number, y = b.number;
    switch (n->op) {
        case Node::EQ:
            // Exact comparison of doubles: 0.1 + 0.2 == 0.3 gives 0.
            out.number = x == y;
            return 0;
        case Node::NE:
            out.number = x != y;
            return 0;
        case Node::LT:
            out.number = x < y;
            return 0;
        case Node::LE:
            out.number = x <= y;
            return 0;
        case Node::GT:
            out.number = x > y;
            return 0;
        case Node::GE:
            out.number = x >= y;
            return 0;
        case Node::ADD:
            out.number = x + y;
            return 0;
        case Node::SUB:
            out.number = x - y;
            return 0;
        case Node::MUL:
            out.number = x * y;
            return 0;
        case Node::DIV:
            if (y == 0) return EXPR_DIVIDE_BY_ZERO;
            out.number = x / y;
            return 0;
        default:
            return EXPR_TYPE_ERROR;
    }
}

}  // namespace

// Returns null on a syntax error, with the reason in why if that is given. The parser only points
// into text, but the nodes copy what they need, so the tree does not depend on the caller's
// string.
std::unique_ptr<BoolExpr> BoolExpr::parse(const string& text, string* why) {
    Parser p(text.c_str());
    Node* root = p.parseAll(why);
    if (!root) return nullptr;
    std::unique_ptr<BoolExpr> e(new BoolExpr());
    e->text_ = text;
    e->root_ = root;
    return e;
}

BoolExpr::~BoolExpr() { delete root_; }

// Reduces the final number to 1 or 0, so 0.5 gives 1. An expression that ends in a text is a type
// error. On error *result is left as it was, and a null result just checks that evaluation
// succeeds.
int BoolExpr::evaluate(int* result, const ExprContext* c1, const ExprContext* c2) const {
    ExprValue v;
    int rc = eval(root_, c1, c2, v);
    if (rc < 0) return rc;
    if (v.kind != ExprValue::NUMBER) return EXPR_TYPE_ERROR;
    if (result) *result = v.number != 0 ? 1 : 0;
    return 0;
}

int evaluate_bool(const BoolExpr* e, int* result, const ExprContext* c1, const ExprContext* c2, int) {
    // A null expression is how the overload for text reports a failed parse, since parse() returns
    // null then.
    if (!e) return EXPR_PARSE_ERROR;
    return e->evaluate(result, c1, c2);
}

// Parses anew on each call and drops the reason for a syntax error; for repeated evaluation it is
// cheaper to keep the BoolExpr.
int evaluate_bool(const char* text, int* result, const ExprContext* c1, const ExprContext* c2, int flag) {
    std::unique_ptr<BoolExpr> e = BoolExpr::parse(string(text ? text : ""));
    return evaluate_bool(e.get(), result, c1, c2, flag);
}

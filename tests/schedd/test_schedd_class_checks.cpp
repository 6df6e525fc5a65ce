// The class checks and defaults of a step on a configuration of classes: known
// classes, the wall clock limits against the class's (both sentences, hard first,
// equal passes), and the class's default node and task resources for a step that
// names none of them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZmModel.h"
#include "config/ZvConfig.h"
#include "model/Node.h"
#include "model/StepVars.h"

namespace {

const char* const kClasses = R"([machine localhost]
[class capped]
WALL_CLOCK_LIMIT_HARD = 3600
WALL_CLOCK_LIMIT_SOFT = 1800
[class open]
[class wide]
DEFAULT_RESOURCES = ConsumableMemory(100) licence(2)
DEFAULT_NODE_RESOURCES = scratch(5)
)";

class ClassChecks : public ::testing::Test {
protected:
    void SetUp() override {
        cfg = std::make_unique<ZvConfig>();
        cfg->parseText(kClasses, "/cfg/Zorv_config");
        cfg->refineConfigObjects();
    }
    void TearDown() override {
        for (ZmStep* s : steps) s->rel_ref("test");
    }
    // A step of the class with one node per entry of tasks (that many tasks each,
    // the first of the first node the master task).
    ZmStep* step(const char* cls, std::vector<int> tasks = {1}, int jobType = 0) {
        auto* s = new ZmStep();
        s->get_ref("test");
        s->id(string("vm.1.0"));
        s->stepVars()->class_name = cls;
        s->job_type_ = jobType;
        for (size_t n = 0; n < tasks.size(); ++n) {
            auto* node = new Node();
            for (int t = 0; t < tasks[n]; ++t) {
                auto* task = new Task();
                task->task_type = n == 0 && t == 0 ? 1 : 0;
                node->addTask(task);
            }
            s->addNode(node);
        }
        steps.push_back(s);
        return s;
    }
    std::unique_ptr<ZvConfig> cfg;
    std::vector<ZmStep*> steps;
};

TEST_F(ClassChecks, OnlyConfiguredClassesAndTheDefaultClassAreKnown) {
    string why;
    EXPECT_EQ(step("capped")->knownClass(why, cfg.get()), 1);
    EXPECT_EQ(step("No_Class")->knownClass(why, cfg.get()), 1);
    EXPECT_EQ(why, "");
    EXPECT_EQ(step("nosuch")->knownClass(why, cfg.get()), 0);
    EXPECT_EQ(why, "Class nosuch is not a class of this cluster.\n");
    // "default" is not a class of its own.
    why = "";
    EXPECT_EQ(step("default")->knownClass(why, cfg.get()), 0);
    // No class allows scale-across scheduling unless it says so.
    why = "";
    EXPECT_EQ(step("capped")->validClass(why, cfg.get()), 0);
    EXPECT_EQ(why, "Class capped does not allow jobs that require scale-across scheduling.\n");
}

TEST_F(ClassChecks, WallClockLimitsFitTheClass) {
    struct Case {
        const char* cls;
        long long hard, soft;
        bool ok;
        std::vector<std::string> sentences;  // in order
    } cases[] = {
        {"capped", -1, -1, true, {}},
        {"capped", 3600, 1800, true, {}},
        {"open", 999999, 999999, true, {}},
        {"capped",
         3601,
         1800,
         false,
         {"The hard wall clock limit, 1:00:01 (3601 seconds), for step vm.1.0, exceeds the "
          "hard wall clock limit, 1:00:00 (3600 seconds), for class capped. "}},
        {"capped", 7200, 7200, false, {"The hard wall clock limit", "The soft wall clock limit, 2:00:00"}},
    };
    for (const Case& c : cases) {
        ZmStep* s = step(c.cls);
        s->stepVars()->setLimits().wall_hard = c.hard;
        s->stepVars()->setLimits().wall_soft = c.soft;
        string why("before");
        EXPECT_EQ(s->validWallClockLimit(why, cfg.get()), c.ok ? 1 : 0) << c.cls << " " << c.hard;
        std::string w = why.c_str();
        if (c.ok) {
            EXPECT_EQ(w, "before");
        }
        size_t at = 0;
        for (const std::string& want : c.sentences) {
            size_t p = w.find(want, at);
            EXPECT_NE(p, std::string::npos) << want << "\n" << w;
            at = p == std::string::npos ? at : p + 1;
        }
        if (!c.ok) {
            EXPECT_EQ(w.rfind("The hard", 0), 0u) << w;
        }
    }
}

TEST_F(ClassChecks, DefaultResourcesGoToStepsThatNameNone) {
    auto nodeRes = [](ZmStep* s, size_t n) { return s->nodes()[n]->resources; };
    auto taskRes = [](ZmStep* s, size_t n, size_t t) { return s->nodes()[n]->tasks()[t]->resources; };
    const std::vector<string> node{"scratch(5)"}, task{"ConsumableMemory(100)", "licence(2)"}, none;

    ZmStep* serial = step("wide", {2, 1});
    serial->applyClassDefaultResources(cfg.get());
    EXPECT_EQ(nodeRes(serial, 0), node);
    EXPECT_EQ(nodeRes(serial, 1), node);
    EXPECT_EQ(taskRes(serial, 0, 0), task);  // a serial step's master task gets them too
    EXPECT_EQ(taskRes(serial, 1, 0), task);

    ZmStep* parallel = step("wide", {2}, 1);
    parallel->applyClassDefaultResources(cfg.get());
    EXPECT_EQ(taskRes(parallel, 0, 0), none);
    EXPECT_EQ(taskRes(parallel, 0, 1), task);

    // RDMA alone does not count as naming node resources; anything else does.
    ZmStep* rdma = step("wide");
    rdma->nodes()[0]->resources = {"RDMA(1)"};
    rdma->applyClassDefaultResources(cfg.get());
    EXPECT_EQ(nodeRes(rdma, 0), (std::vector<string>{"RDMA(1)", "scratch(5)"}));
    ZmStep* own = step("wide", {1, 1});
    own->nodes()[1]->resources = {"disk(1)"};
    own->nodes()[1]->tasks()[0]->resources = {"gpu(1)"};
    own->applyClassDefaultResources(cfg.get());
    EXPECT_EQ(nodeRes(own, 0), none);
    EXPECT_EQ(taskRes(own, 0, 0), none);  // one task's request keeps them from every task
    EXPECT_EQ(taskRes(own, 1, 0), (std::vector<string>{"gpu(1)"}));

    ZmStep* plain = step("capped");
    plain->applyClassDefaultResources(cfg.get());
    EXPECT_EQ(taskRes(plain, 0, 0), none);
}

}  // namespace

// Elimination of a plug-in instance's internal unknowns inside the instance.
//
// A plug-in instance brings unknowns of its own (inner nodes, branch
// currents, charges, temperatures: 27 for the transient kind of korvel's
// transistor) that no other element of the circuit touches. Eliminating them
// inside the instance before the circuit's sparse LU leaves the circuit with
// the terminal nodes only: the instance adds the Schur complement of its
// internal block (at most 3 x 3 entries for three terminals) and the
// correspondingly reduced right-hand side to the circuit's system, and after
// the circuit's solve its internal unknowns follow by back-substitution from
// the terminal voltages. It is the same linear system solved in another
// order, so Newton's iterates agree with those of the full system to
// rounding.
//
// The elimination order is planned from the values, as a sparse LU plans its
// pivots: Markowitz's count with threshold partial pivoting, among the
// internal rows and columns only (the terminal rows and columns stay). The
// plan fixes the fill and compiles the elimination into index lists over one
// compact value array, so that each Newton iteration runs straight through
// them. Every pivot is checked against the largest internal entry of its
// column; one that has become small (a junction that changes from conducting
// to blocking, a connector resistance that is zero) sends the instance back
// to planning with the values of that iteration.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korvel::sim {

// The compiled order of one elimination: which slots hold the pivots, the
// entries below them and right of them, and where each product goes. Instances
// with the same structure and the same pivots share one plan, so that a
// circuit of many transistors runs the same lists from the caches.
struct EliminationPlan {
    struct Step {
        int pivot;        // value slot of the pivot
        int row, column;  // local pivot row and column
        int first_below, last_below;
        int first_right, last_right;
        int first_update;
    };
    // Value slots: first one per cell the device writes, in its order (the assembly copies the
    // device's values as they are), then the fill of the elimination.
    int entries = 0;
    int slots = 0;
    // Per slot, row * n + column of the structural position it holds, -1 for a slot that holds none (a
    // dropped cell, a cell outside the structure, a second cell of a position).
    std::vector<int> slot_position;
    std::vector<std::pair<int, int>> merge;  // (slot of a position, a further cell of it): added in
    std::vector<int> guard;                  // cells outside the structure (exactly 0 so far)
    std::vector<Step> steps;
    // Steps with entries below the pivot, in order, and steps without (which only need the pivot's
    // reciprocal).
    std::vector<int> active, lone;
    // The entries of each pivot column in rows still to be updated: slot, row, and 1 for an internal row
    // (whose multiplier takes part in the pivot check), 0 for a kept one.
    std::vector<int> below_slot, below_row;
    std::vector<double> below_internal;
    // The entries of each pivot row: slot and column.
    std::vector<int> right_slot, right_column;
    std::vector<int> updates;    // slot of (row of below, column of right) per pair, step by step
    std::vector<int> kept_slot;  // kept x kept, row by row, -1 where structurally zero
    bool operator==(const EliminationPlan& o) const;
};

// Plans that instances of one circuit share. Instances evaluated on several threads plan at once: the
// list is guarded; a plan itself never changes once shared.
class EliminationPlans {
public:
    std::shared_ptr<const EliminationPlan> share(EliminationPlan&& plan);

private:
    std::mutex mutex_;
    // Each plan with a digest of its lists, compared before the lists themselves.
    std::vector<std::pair<uint64_t, std::shared_ptr<const EliminationPlan>>> plans_;
};

// The planning's working records (condense.cpp).
struct EliminationPicture;
struct PlannedPivot;

class DeviceElimination {
public:
    // Local unknowns 0..kept-1 stay (the terminals), kept..n-1 are eliminated.
    // cells: local (row, column) of every value the device writes, (-1, -1)
    // for one that drops out (a grounded terminal's row or column). Several
    // cells may name the same position: their values add.
    // plans: where planned orders are shared (may be null).
    void configure(int n, int kept, const std::vector<std::pair<int, int>>& cells, EliminationPlans* plans);

    int size() const { return n_; }
    int kept() const { return kept_; }
    bool planned() const { return planned_; }

    // The device's values, one per cell in its order: copied into the value slots, a position's further
    // cells added to its slot, the fill cleared.
    void assemble(const double* cell_values);
    double* values() { return values_.data(); }
    double* rhs() { return rhs_.data(); }  // one per local row (the caller writes every row)

    // Plans the order from the present assembled values (call before
    // eliminate(), with the assembly redone after it, since the slots
    // change). Returns -1, or the local unknown for which no pivot
    // exists (the internal block is singular).
    int plan();
    // Whether every cell outside the structure is still exactly 0 (else
    // plan again: the cell joins the structure).
    bool zeros_hold() const;
    // Eliminates the internal unknowns from the assembled values and
    // right-hand side. False when a pivot fails its check; the values are
    // then spoilt: assemble afresh, plan(), assemble and eliminate again.
    bool eliminate();

    // After eliminate(): the value slot of the kept block's entry (i, j),
    // -1 where it is structurally zero; the kept rows' right-hand side is
    // rhs()[0..kept).
    int kept_slot(int i, int j) const { return plan_->kept_slot[i * kept_ + j]; }

    // The plan (instances with the same structure and pivots share one), null before the first.
    const EliminationPlan* shared_plan() const { return planned_ ? plan_.get() : nullptr; }

    // Back-substitution after the circuit's solve: x[0..kept) holds the
    // terminal values; fills x[kept..n).
    void back_substitute(double* x) const;
    // The same, with local unknown l at x[index[l]] (the circuit's solution itself).
    void back_substitute(double* x, const int* index) const;

private:
    // The values and structure the plan starts from (cells seen nonzero so far, recorded as seen).
    EliminationPicture picture();
    EliminationPlan compile(const std::vector<uint8_t>& structure, const std::vector<PlannedPivot>& order) const;
    void compile_step(EliminationPlan& compiled, const std::vector<int>& slot_of, const PlannedPivot& p) const;

    int n_ = 0, kept_ = 0;
    bool planned_ = false;
    EliminationPlans* plans_ = nullptr;
    std::vector<std::pair<int, int>> cells_;
    std::vector<uint8_t> seen_;  // per cell: has been nonzero (it belongs to the structure)
    std::shared_ptr<const EliminationPlan> plan_;
    std::vector<double> values_, rhs_;
    std::vector<double> inverse_;  // 1 / pivot per step, for the back-substitution
};

}  // namespace korvel::sim

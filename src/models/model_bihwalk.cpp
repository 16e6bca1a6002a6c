// model_bihwalk.cpp - the line layout of a hierarchy: records of three levels
// of splits whose slots hold the meets of their grown boxes, and the leaf
// boxes of each bottom node side by side.
#include "models/model_bihwalk.h"

#include "core/zone.h"

namespace {

// Bounds of side of walk node x grown by the margins a line walk gives them
// there, with the walk's arithmetic.
void Mod_BIH_LineBounds(const bih_walknode_t &x, int side, float *lo, float *hi)
{
    const int bottoms = (x.numleafs[0] ? 2 : 0) | (x.numleafs[1] ? 1 : 0);
    for (int k = 0; k < 3; k++) {
        const float *margin = mod_bihmargins.lanes[(k == x.type ? 4 : 0) | bottoms];
        lo[k] = x.bounds[k][side] + margin[side];
        hi[k] = x.bounds[k][2 + side] + margin[2 + side];
    }
}

// A line walk stacks all but one slot of each line node it reads, so a
// path of this many line nodes fits its stack; deeper trees keep lines on
// the walk nodes.
constexpr int MOD_BIH_LINEDEPTH = MOD_BIH_MAXSTACK / (BIH_LINESLOTS - 1);

// Where the line layout is being written: out and runs are null while counting.
struct mod_bihlinewriter_t {
    const bih_t *bih;
    bih_linenode_t *out;
    int count;
    bih_lineleafs_t *runs;
    int numruns;
    int depth;                             // of the line node being written
    bool sound;                            // every bound a number, every meet a box, no path too deep
};

// Writes the run of count walk leaves from first; returns its index.
int Mod_BIH_LineRun(mod_bihlinewriter_t &w, int first, int count)
{
    const int index = w.numruns++;
    if (!w.runs)
        return index;
    bih_lineleafs_t &run = w.runs[index];
    std::fill(&run.lo[0][0], &run.hi[2][BIH_MAXCHILDREN - 1] + 1, std::numeric_limits<float>::quiet_NaN());
    run.first = first;
    run.count = count;
    for (int i = 0; i < count; i++) {
        const bih_leaf_t &leaf = w.bih->walkleafs[first + i];
        for (int k = 0; k < 3; k++) {
            run.lo[k][i] = leaf.mins[k] - 1.0f;
            run.hi[k][i] = leaf.maxs[k] + 1.0f;
        }
    }
    return index;
}

void Mod_BIH_LineSlot(bih_linenode_t &out, const float *lo, const float *hi, int child, int numleafs)
{
    const int slot = out.numslots++;
    for (int k = 0; k < 3; k++) {
        out.lo[k][slot] = lo[k];
        out.hi[k][slot] = hi[k];
    }
    out.child[slot] = child;
    out.numleafs[slot] = std::uint8_t(numleafs);
}

// The meet of a node's grown bounds with those above it in the line node.
// Clipping a span against the meet narrows it as clipping against each in
// turn does, bit for bit but for the sign of a zero: rounding is monotonic,
// so the slab of the larger bound gives the larger ends. That holds for
// bounds that are numbers and a meet that is not empty, which a tree of
// boxes gives; anything else leaves lines on the walk nodes.
void Mod_BIH_Meet(mod_bihlinewriter_t &w, const float *lo, const float *hi, float *clo, float *chi)
{
    for (int k = 0; k < 3; k++) {
        if (std::isnan(lo[k]) || std::isnan(hi[k]) || std::isnan(clo[k]) || std::isnan(chi[k]))
            w.sound = false;
        clo[k] = std::max(lo[k], clo[k]);
        chi[k] = std::min(hi[k], chi[k]);
        if (!(clo[k] <= chi[k]))
            w.sound = false;
    }
}

int Mod_BIH_LineNode(mod_bihlinewriter_t &w, int n);

// Appends to out the slots of split walk node n's children and, levels - 1
// more levels down, theirs; lo, hi (none at the record's root) hold the
// meet of the grown bounds above them in the record.
void Mod_BIH_LineSlots(mod_bihlinewriter_t &w, bih_linenode_t &out, int n, int levels, const float *lo,
                       const float *hi)
{
    const bih_walknode_t &x = w.bih->walknodes[n];
    for (int side = 0; side < 2; side++) {
        float clo[3], chi[3];
        Mod_BIH_LineBounds(x, side, clo, chi);
        if (lo)
            Mod_BIH_Meet(w, lo, hi, clo, chi);
        const int child = x.child[side], numleafs = x.numleafs[side];
        if (numleafs)
            Mod_BIH_LineSlot(out, clo, chi, Mod_BIH_LineRun(w, child, numleafs), numleafs);
        else if (levels == 1)
            Mod_BIH_LineSlot(out, clo, chi, Mod_BIH_LineNode(w, child), 0);
        else
            Mod_BIH_LineSlots(w, out, child, levels - 1, clo, chi);
    }
}

// Writes the line node of split walk node n and those below it, in the
// order of the tree; returns its index.
int Mod_BIH_LineNode(mod_bihlinewriter_t &w, int n)
{
    const int index = w.count++;
    if (++w.depth > MOD_BIH_LINEDEPTH)
        w.sound = false;
    bih_linenode_t out = {};
    Mod_BIH_LineSlots(w, out, n, BIH_LINELEVELS, nullptr, nullptr);
    w.depth--;
    if (w.out)
        w.out[index] = out;
    return index;
}

} // namespace

void Mod_BIH_MakeLineLayout(mempool_t *pool, bih_t *bih)
{
    mod_bihlinewriter_t w = {bih, nullptr, 0, nullptr, 0, 0, true};
    Mod_BIH_LineNode(w, 0);
    if (!w.sound)
        return;
    auto *linenodes = static_cast<bih_linenode_t *>(
        Mem_Alloc(pool, nullptr, sizeof(bih_linenode_t) * std::size_t(w.count), alignof(bih_linenode_t)));
    auto *runs = static_cast<bih_lineleafs_t *>(
        Mem_Alloc(pool, nullptr, sizeof(bih_lineleafs_t) * std::size_t(w.numruns), alignof(bih_lineleafs_t)));
    w = {bih, linenodes, 0, runs, 0, 0, true};
    Mod_BIH_LineNode(w, 0);
    bih->linenodes = linenodes;
    bih->numlinenodes = w.count;
    bih->lineleafs = runs;
    bih->numlineleafs = w.numruns;
}

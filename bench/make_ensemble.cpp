// Writes a multi-model PDB ensemble to standard output: one compact chain and perturbed copies of
// it. Integer arithmetic only (coordinates in thousandths of an angstrom), so the bytes are the
// same everywhere.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace segdrms {
namespace {

using i64 = std::int64_t;
using u64 = std::uint64_t;

// Directions are integer vectors of length k_unit; positions are thousandths of an angstrom.
constexpr i64 k_unit = 1'000'000;
constexpr i64 k_ca_step = 3800;
constexpr i64 k_ca_contact = 4500;  // closest approach of CAs 3 or more apart in the walk
constexpr i64 k_ca_clear = 4000;    // and after a segment motion
// At five digits a MODEL serial spans columns 10-14, one more than the PDB format gives it;
// segdrms reads the serial anywhere after column 5.
constexpr int k_max_models = 99999;
constexpr int k_max_residues = 2000;
constexpr int k_walk_tries = 400;
constexpr int k_max_retreats_per_residue = 20;
constexpr int k_states = 3;
constexpr i64 k_side_reach = 18'000;  // two side chains at full stretch plus a contact
constexpr i64 k_hetero_clearance = 3000;
constexpr int k_waters = 60;

struct vec3 {
  i64 x = 0, y = 0, z = 0;
};

constexpr vec3 operator+(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr vec3 operator-(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
constexpr i64 dot(vec3 a, vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Rounds halves away from zero; b > 0.
constexpr i64 div_round(i64 a, i64 b) { return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b); }

constexpr vec3 div_round(vec3 v, i64 b) {
  return {div_round(v.x, b), div_round(v.y, b), div_round(v.z, b)};
}

constexpr vec3 scale(vec3 v, i64 k) { return {v.x * k, v.y * k, v.z * k}; }

constexpr vec3 cross(vec3 a, vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Floor of the square root, digit by digit in base 4.
constexpr u64 isqrt(u64 n) {
  u64 root = 0;
  for (u64 bit = u64{1} << 62; bit != 0; bit >>= 2) {
    if (n >= root + bit) {
      n -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
  }
  return root;
}

// Length of v in units of 1/256, so short vectors normalise without a coarse rounding of the
// length.
i64 length_256(vec3 v) {
  const auto n2 = static_cast<u64>(dot(v, v));
  if (n2 < (u64{1} << 46)) return static_cast<i64>(isqrt(n2 << 16));
  return static_cast<i64>(isqrt(n2)) * 256;
}

vec3 unit(vec3 v) {
  const i64 len = length_256(v);
  if (len == 0) return {k_unit, 0, 0};
  return div_round(scale(v, k_unit * 256), len);
}

vec3 with_length(vec3 v, i64 length) {
  const i64 len = length_256(v);
  if (len == 0) return {};
  return div_round(scale(v, length * 256), len);
}

// Unit vector along the part of r perpendicular to the unit vector e (r is normalised first, so the
// products stay far inside 64 bits).
vec3 perp_unit(vec3 r, vec3 e) {
  const vec3 u = unit(r);
  return unit(u - div_round(scale(e, dot(u, e)), k_unit * k_unit));
}

// origin + a*e + b*f + c*g for unit vectors e, f, g and lengths a, b, c.
vec3 place(vec3 origin, vec3 e, i64 a, vec3 f, i64 b, vec3 g = {}, i64 c = 0) {
  return origin + div_round(scale(e, a) + scale(f, b) + scale(g, c), k_unit);
}

// splitmix64: a fixed generator, so the same seed gives the same file with any standard library.
class rng {
 public:
  explicit rng(u64 seed) : state_(seed) {}
  u64 next() {
    state_ += 0x9E3779B97F4A7C15u;
    u64 z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n) without modulo bias.
  u64 below(u64 n) {
    const u64 limit = UINT64_MAX - UINT64_MAX % n;
    u64 x = next();
    while (x >= limit) x = next();
    return x % n;
  }
  i64 range(i64 lo, i64 hi) { return lo + static_cast<i64>(below(static_cast<u64>(hi - lo) + 1)); }
  vec3 cube(i64 half) { return {range(-half, half), range(-half, half), range(-half, half)}; }

 private:
  u64 state_;
};

u64 stream_seed(u64 seed, u64 purpose, u64 index) {
  rng mix(seed ^ (purpose * 0xD1B54A32D192ED03u));
  mix.next();
  rng second(mix.next() ^ (index * 0x8CB92BA72F3D8DD7u));
  return second.next();
}

struct side_atom {
  std::string_view name;  // the 4-column atom name field; its second letter is the element
  vec3 local;             // in the frame of the residue's CA, C and N
};

struct residue_kind {
  std::string_view name;
  int weight;     // per mille, roughly the composition of natural proteins
  int chi2_from;  // side[chi2_from..] turn about the bond side[0]-side[1]; 0 when there is no such
                  // turn
  std::vector<side_atom> side;
};

// Heavy side-chain atoms from ideal bond lengths and angles and a common rotamer, in the residue
// frame: x from CA to C, y towards N, z completing a right-handed frame.
const std::vector<residue_kind>& residue_kinds() {
  constexpr side_atom cb{" CB ", {-525, -772, -1208}};
  static const std::vector<residue_kind> kinds = {
      {"ALA", 83, 0, {cb}},
      {"ARG",
       55,
       2,
       {cb,
        {" CG ", {-2028, -996, -1196}},
        {" CD ", {-2481, -1769, -2424}},
        {" NE ", {-3924, -1993, -2427}},
        {" CZ ", {-4577, -2642, -3386}},
        {" NH1", {-3914, -3134, -4424}},
        {" NH2", {-5891, -2798, -3305}}}},
      {"ASN",
       41,
       2,
       {cb,
        {" CG ", {-2026, -976, -1161}},
        {" OD1", {-2571, -1424, -152}},
        {" ND2", {-2702, -648, -2257}}}},
      {"ASP",
       55,
       2,
       {cb,
        {" CG ", {-2026, -976, -1161}},
        {" OD1", {-2555, -1250, -63}},
        {" OD2", {-2675, -863, -2223}}}},
      {"CYS", 14, 0, {cb, {" SG ", {-2323, -960, -1229}}}},
      {"GLN",
       39,
       2,
       {cb,
        {" CG ", {-2028, -996, -1196}},
        {" CD ", {-2513, -1765, -2409}},
        {" OE1", {-1830, -1825, -3431}},
        {" NE2", {-3696, -2358, -2299}}}},
      {"GLU",
       67,
       2,
       {cb,
        {" CG ", {-2028, -996, -1196}},
        {" CD ", {-2513, -1765, -2409}},
        {" OE1", {-1712, -1958, -3349}},
        {" OE2", {-3692, -2175, -2421}}}},
      {"GLY", 71, 0, {}},
      {"HIS",
       23,
       2,
       {cb,
        {" CG ", {-2006, -989, -1189}},
        {" ND1", {-2612, -1914, -367}},
        {" CD2", {-3000, -398, -1894}},
        {" CE1", {-3917, -1880, -570}},
        {" NE2", {-4179, -974, -1486}}}},
      {"ILE",
       59,
       3,
       {cb,
        {" CG1", {-2047, -885, -1147}},
        {" CG2", {120, -2154, -1281}},
        {" CD1", {-2673, -1422, -2416}}}},
      {"LEU",
       97,
       2,
       {cb,
        {" CG ", {-2042, -962, -1278}},
        {" CD1", {-2434, -1635, -2585}},
        {" CD2", {-2523, -1831, -126}}}},
      {"LYS",
       58,
       2,
       {cb,
        {" CG ", {-2028, -996, -1196}},
        {" CD ", {-2481, -1769, -2424}},
        {" CE ", {-3985, -1993, -2411}},
        {" NZ ", {-4443, -2750, -3609}}}},
      {"MET",
       24,
       2,
       {cb,
        {" CG ", {-2028, -996, -1196}},
        {" SD ", {-2609, -1913, -2641}},
        {" CE ", {-2065, -3570, -2232}}}},
      {"PHE",
       39,
       2,
       {cb,
        {" CG ", {-2011, -990, -1189}},
        {" CD1", {-2864, -120, -1856}},
        {" CD2", {-2561, -2066, -504}},
        {" CE1", {-4238, -322, -1839}},
        {" CE2", {-3936, -2267, -486}},
        {" CZ ", {-4773, -1402, -1149}}}},
      {"PRO", 47, 0, {cb, {" CG ", {-1165, 269, -2069}}, {" CD ", {-1435, 1432, -1157}}}},
      {"SER", 66, 0, {cb, {" OG ", {-1935, -901, -1149}}}},
      {"THR", 53, 0, {cb, {" OG1", {-1956, -822, -1150}}, {" CG2", {14, -2194, -1226}}}},
      {"TRP",
       11,
       2,
       {cb,
        {" CG ", {-2007, -987, -1184}},
        {" CD1", {-2957, -215, -1790}},
        {" CD2", {-2707, -2046, -520}},
        {" NE1", {-4209, -726, -1545}},
        {" CE2", {-4081, -1856, -764}},
        {" CE3", {-2303, -3136, 258}},
        {" CZ2", {-5056, -2715, -258}},
        {" CZ3", {-3270, -3988, 759}},
        {" CH2", {-4634, -3773, 499}}}},
      {"TYR",
       29,
       2,
       {cb,
        {" CG ", {-2021, -993, -1191}},
        {" CD1", {-2875, -125, -1859}},
        {" CD2", {-2573, -2068, -508}},
        {" CE1", {-4251, -320, -1849}},
        {" CE2", {-3946, -2279, -487}},
        {" CZ ", {-4781, -1392, -1165}},
        {" OH ", {-6143, -1591, -1151}}}},
      {"VAL", 69, 0, {cb, {" CG1", {116, -2153, -1285}}, {" CG2", {-2041, -906, -1135}}}},
  };
  return kinds;
}

struct atom {
  std::string_view name;
  std::string_view element;
  bool hetero = false;
  int residue = 0;  // 1-based residue number
  std::string_view residue_name;
  vec3 pos;
  int bfactor = 0;  // hundredths
};

// A residue's atoms in the atom list: N, CA, C, O, its side chain, and OXT on the last residue.
struct residue_span {
  int first = 0, count = 0;
};

struct structure {
  std::vector<atom> atoms;  // the chain, then the hetero groups
  std::vector<residue_span> residues;
  int chain_atoms = 0;
};

enum backbone_slot : int {
  k_atom_n,
  k_atom_ca,
  k_atom_c,
  k_atom_o
};  // the first atoms of every residue

vec3 ca_of(const std::vector<atom>& atoms, const structure& s, int residue) {
  const auto& span = s.residues[static_cast<std::size_t>(residue - 1)];
  return atoms[static_cast<std::size_t>(span.first + k_atom_ca)].pos;
}

// A self-avoiding CA walk of 3.8 A steps inside a sphere the size of a folded chain, with virtual
// bond angles of 82-148 degrees. Points 0 and n + 1 are virtual ends that orient the terminal
// peptide units. A walk that finds no free step backs up a few points; after many such retreats it
// takes the step that comes closest to being free.
std::vector<vec3> ca_walk(int residues, rng& gen) {
  const auto points = static_cast<std::size_t>(residues) + 2;
  // A folded chain fills about 31 A^3 per residue; the walk gets 30% more room than that.
  i64 radius = 0;
  while ((radius + 1) * (radius + 1) * (radius + 1) <= i64{31} * residues * 1'000'000'000) ++radius;
  radius = radius * 13 / 10;
  std::vector<vec3> ca;
  ca.reserve(points);
  ca.push_back(gen.cube(radius / 3));
  int retreats = 0;
  while (ca.size() < points) {
    const std::size_t i = ca.size();
    vec3 best{};
    i64 best_badness = INT64_MAX;
    for (int attempt = 0; attempt < k_walk_tries && best_badness > 0; ++attempt) {
      const vec3 dir = gen.cube(1024);
      const i64 d2 = dot(dir, dir);
      if (d2 > 1024 * 1024 || d2 < 256 * 256) continue;
      const vec3 step = with_length(dir, k_ca_step);
      const vec3 next = ca[i - 1] + step;
      if (i >= 2) {
        const i64 turn = dot(ca[i - 1] - ca[i - 2], step) * 1000;
        if (turn < -139 * k_ca_step * k_ca_step || turn > 848 * k_ca_step * k_ca_step) continue;
      }
      i64 closest = INT64_MAX;
      for (std::size_t j = 0; j + 2 < i; ++j) {
        const vec3 d = next - ca[j];
        closest = std::min(closest, dot(d, d));
      }
      const i64 badness = std::max<i64>(0, k_ca_contact * k_ca_contact - closest) +
                          std::max<i64>(0, dot(next, next) - radius * radius);
      if (badness < best_badness) {
        best_badness = badness;
        best = next;
      }
    }
    if (best_badness > 0 && i > 2 && retreats < k_max_retreats_per_residue * residues) {
      ++retreats;
      ca.resize(i - std::min<std::size_t>(4, i - 1));
      continue;
    }
    if (best_badness == INT64_MAX) best = ca[i - 1] + with_length(ca[i - 1] - ca[i - 2], k_ca_step);
    ca.push_back(best);
  }
  return ca;
}

const residue_kind& pick_kind(rng& gen) {
  const auto& kinds = residue_kinds();
  i64 roll = gen.range(0, 999);
  for (const auto& kind : kinds) {
    roll -= kind.weight;
    if (roll < 0) return kind;
  }
  return kinds.back();
}

void add_atom(structure& s, std::string_view name, std::string_view element, int residue,
              std::string_view residue_name, vec3 pos, int bfactor, bool hetero = false) {
  s.atoms.push_back({name, element, hetero, residue, residue_name, pos, bfactor});
}

// A rotation by an integer quaternion (w, v): exact rational matrix, scaled by w^2 + |v|^2.
struct rotation {
  std::array<i64, 9> m{};
  i64 norm = 1;
};

rotation make_rotation(i64 w, vec3 v) {
  rotation r;
  const i64 x = v.x, y = v.y, z = v.z;
  r.norm = w * w + x * x + y * y + z * z;
  r.m = {
      w * w + x * x - y * y - z * z, 2 * (x * y - w * z),           2 * (x * z + w * y),
      2 * (x * y + w * z),           w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
      2 * (x * z - w * y),           2 * (y * z + w * x),           w * w - x * x - y * y + z * z};
  return r;
}

vec3 rotate_about(const rotation& r, vec3 pivot, vec3 p) {
  const vec3 d = p - pivot;
  const vec3 q{r.m[0] * d.x + r.m[1] * d.y + r.m[2] * d.z,
               r.m[3] * d.x + r.m[4] * d.y + r.m[5] * d.z,
               r.m[6] * d.x + r.m[7] * d.y + r.m[8] * d.z};
  return pivot + div_round(q, r.norm);
}

// Peptide unit i joins CA i and CA i + 1 and holds C and O of residue i and N of residue i + 1
// (trans, planar). Its one freedom is a turn about the CA-CA axis. The turns of all units are
// chosen together (dynamic programming over a set of candidate turns) so that every N-CA-C angle is
// near 111 degrees and the units keep clear of other CAs.
struct peptide_unit {
  vec3 c, o, n_next;
};

constexpr i64 k_cos_n_ca_c = -358'368;  // cos 111 degrees, times k_unit
constexpr i64 k_circle_steps = 16;

// An ideal trans peptide (CA-C 1.525, C-N 1.329, N-CA 1.458, C=O 1.231 A; CA-C-N 116.2 and C-N-CA
// 121.7 degrees) in the plane of the CA-CA direction e and the unit p across it.
peptide_unit make_unit(vec3 ca_from, vec3 ca_to, vec3 e, vec3 p) {
  return {place(ca_from, e, 1428, p, 534), place(ca_from, e, 1649, p, 1745),
          place(ca_to, e, -1408, p, -377)};
}

std::vector<peptide_unit> peptide_units(const std::vector<vec3>& ca) {
  const std::size_t count = ca.size() - 1;
  // Candidate turns: rational points of the unit circle ((k^2 - t^2), 2kt) / (k^2 + t^2) and their
  // opposites, in the frame of the local fold of the chain.
  std::vector<std::array<i64, 3>> turns;
  const i64 k2 = k_circle_steps * k_circle_steps;
  for (i64 t = -k_circle_steps; t < k_circle_steps; ++t) {
    turns.push_back({k2 - t * t, 2 * k_circle_steps * t, k2 + t * t});
    turns.push_back({t * t - k2, -2 * k_circle_steps * t, k2 + t * t});
  }
  const std::size_t n = turns.size();
  std::vector<std::vector<peptide_unit>> options(count, std::vector<peptide_unit>(n));
  std::vector<std::vector<i64>> cost(count, std::vector<i64>(n));
  for (std::size_t i = 0; i < count; ++i) {
    const vec3 e = unit(ca[i + 1] - ca[i]);
    const vec3 before = i > 0 ? ca[i - 1] : ca[i] - (ca[i + 1] - ca[i]);
    const vec3 after = i + 2 < ca.size() ? ca[i + 2] : ca[i + 1] + (ca[i + 1] - ca[i]);
    const vec3 fold =
        cross(ca[i] - before, ca[i + 1] - ca[i]) + cross(ca[i + 1] - ca[i], after - ca[i + 1]);
    const vec3 a = dot(fold, fold) == 0 ? perp_unit({0, 0, k_unit}, e) : perp_unit(fold, e);
    const vec3 b = div_round(cross(e, a), k_unit);
    for (std::size_t k = 0; k < n; ++k) {
      const auto [cs, sn, denominator] = turns[k];
      const vec3 p = unit(div_round(scale(a, cs) + scale(b, sn), denominator));
      options[i][k] = make_unit(ca[i], ca[i + 1], e, p);
      i64 contacts = 0;
      for (std::size_t j = 0; j < ca.size(); ++j) {
        if (j + 1 >= i && j <= i + 2) continue;
        for (const vec3 q : {options[i][k].c, options[i][k].o, options[i][k].n_next}) {
          const vec3 d = q - ca[j];
          if (dot(d, d) < 3300 * 3300) ++contacts;
        }
      }
      cost[i][k] = contacts * 40'000'000'000;
    }
  }
  // Viterbi: total[k] is the least cost of units 0..i with unit i at turn k.
  std::vector<i64> total = cost[0];
  std::vector<std::vector<std::size_t>> from(count, std::vector<std::size_t>(n, 0));
  for (std::size_t i = 1; i < count; ++i) {
    std::vector<i64> next(n, INT64_MAX);
    std::vector<vec3> to_n(n);
    for (std::size_t j = 0; j < n; ++j) to_n[j] = unit(options[i - 1][j].n_next - ca[i]);
    for (std::size_t k = 0; k < n; ++k) {
      const vec3 to_c = unit(options[i][k].c - ca[i]);
      for (std::size_t j = 0; j < n; ++j) {
        const i64 miss = dot(to_n[j], to_c) / k_unit - k_cos_n_ca_c;
        const i64 c = total[j] + miss * miss;
        if (c < next[k]) {
          next[k] = c;
          from[i][k] = j;
        }
      }
      next[k] += cost[i][k];
    }
    total = next;
  }
  std::size_t k = 0;
  for (std::size_t j = 1; j < n; ++j)
    if (total[j] < total[k]) k = j;
  std::vector<peptide_unit> units(count);
  for (std::size_t i = count; i-- > 0;) {
    units[i] = options[i][k];
    k = from[i][k];
  }
  return units;
}

// Of the rotamers made by turning the side chain about CA-CB and its tip about the next bond by 0,
// +120 and -120 degrees, the one that overlaps least with the atoms around it.
std::vector<vec3> place_side_chain(const residue_kind& kind, vec3 ca, vec3 ex, vec3 ey, vec3 ez,
                                   const std::vector<vec3>& others) {
  std::vector<vec3> ideal;
  for (const side_atom& a : kind.side)
    ideal.push_back(place(ca, ex, a.local.x, ey, a.local.y, ez, a.local.z));
  if (ideal.size() < 2 || kind.name == "PRO") return ideal;
  constexpr std::array<i64, 3> k_third_turns = {0, 8660,
                                                -8660};  // with w = 5000: 0 and +-120 degrees
  std::vector<vec3> best = ideal;
  i64 best_overlap = INT64_MAX;
  for (const i64 chi1 : k_third_turns) {
    const rotation r1 = make_rotation(5000, div_round(scale(unit(ideal[0] - ca), chi1), k_unit));
    std::vector<vec3> turned = ideal;
    for (std::size_t k = 1; k < turned.size(); ++k) turned[k] = rotate_about(r1, ca, turned[k]);
    for (const i64 chi2 : k_third_turns) {
      if (chi2 != 0 && kind.chi2_from == 0) continue;
      std::vector<vec3> pos = turned;
      if (chi2 != 0) {
        const rotation r2 =
            make_rotation(5000, div_round(scale(unit(pos[1] - pos[0]), chi2), k_unit));
        for (auto k = static_cast<std::size_t>(kind.chi2_from); k < pos.size(); ++k)
          pos[k] = rotate_about(r2, pos[0], pos[k]);
      }
      i64 overlap = 0;
      for (const vec3& p : pos) {
        for (const vec3& q : others) {
          const vec3 d = p - q;
          const i64 d2 = dot(d, d);
          if (d2 < 3200 * 3200) overlap += 3200 * 3200 - d2;
        }
      }
      if (overlap < best_overlap) {
        best_overlap = overlap;
        best = pos;
      }
    }
  }
  return best;
}

// The first model: a CA walk, its peptide units, side chains on the backbone frames, then a calcium
// ion and a shell of waters on the surface.
structure build_base(int residues, u64 seed) {
  rng gen(stream_seed(seed, 1, 0));
  const std::vector<vec3> ca = ca_walk(residues, gen);
  const std::vector<peptide_unit> units = peptide_units(ca);

  std::vector<const residue_kind*> kinds;
  std::vector<vec3> backbone;
  for (int r = 1; r <= residues; ++r) {
    const auto i = static_cast<std::size_t>(r);
    kinds.push_back(&pick_kind(gen));
    for (const vec3 p : {units[i - 1].n_next, ca[i], units[i].c, units[i].o}) backbone.push_back(p);
  }
  // Side chains are placed in chain order, then each is placed again among all the others.
  std::vector<std::vector<vec3>> side(static_cast<std::size_t>(residues));
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 1; i <= side.size(); ++i) {
      // Only residues whose CA is within reach of this side chain can touch it.
      std::vector<vec3> others;
      for (std::size_t j = 1; j <= side.size(); ++j) {
        const vec3 d = ca[j] - ca[i];
        if (j == i || dot(d, d) > k_side_reach * k_side_reach) continue;
        others.insert(others.end(), backbone.begin() + static_cast<std::ptrdiff_t>(4 * (j - 1)),
                      backbone.begin() + static_cast<std::ptrdiff_t>(4 * j));
        others.insert(others.end(), side[j - 1].begin(), side[j - 1].end());
      }
      const vec3 ex = unit(units[i].c - ca[i]);
      const vec3 ey = perp_unit(units[i - 1].n_next - ca[i], ex);
      const vec3 ez = div_round(cross(ex, ey), k_unit);
      side[i - 1] = place_side_chain(*kinds[i - 1], ca[i], ex, ey, ez, others);
    }
  }

  structure s;
  s.residues.resize(static_cast<std::size_t>(residues));
  for (int r = 1; r <= residues; ++r) {
    const auto i = static_cast<std::size_t>(r);
    const residue_kind& kind = *kinds[i - 1];
    const int b_backbone = static_cast<int>(gen.range(900, 2600));
    s.residues[i - 1].first = static_cast<int>(s.atoms.size());
    add_atom(s, " N  ", "N", r, kind.name, units[i - 1].n_next, b_backbone);
    add_atom(s, " CA ", "C", r, kind.name, ca[i], b_backbone);
    add_atom(s, " C  ", "C", r, kind.name, units[i].c, b_backbone);
    add_atom(s, " O  ", "O", r, kind.name, units[i].o, b_backbone + 150);
    for (std::size_t k = 0; k < side[i - 1].size(); ++k) {
      add_atom(s, kind.side[k].name, kind.side[k].name.substr(1, 1), r, kind.name, side[i - 1][k],
               b_backbone + 250 * static_cast<int>(k + 1));
    }
    if (r == residues) add_atom(s, " OXT", "O", r, kind.name, units[i].n_next, b_backbone + 400);
    s.residues[i - 1].count = static_cast<int>(s.atoms.size()) - s.residues[i - 1].first;
  }
  s.chain_atoms = static_cast<int>(s.atoms.size());

  // Hetero groups sit 4-6 A out from an exposed CA, clear of every atom placed before them.
  vec3 centre{};
  for (int r = 1; r <= residues; ++r) centre = centre + ca_of(s.atoms, s, r);
  centre = div_round(centre, residues);
  const auto surface_point = [&](i64 distance) {
    vec3 best{};
    i64 best_clearance = -1;
    for (int attempt = 0; attempt < 50 && best_clearance < k_hetero_clearance * k_hetero_clearance;
         ++attempt) {
      vec3 out{};
      for (int pick = 0; pick < 4; ++pick) {
        const vec3 d = ca_of(s.atoms, s, static_cast<int>(gen.range(1, residues))) - centre;
        if (dot(d, d) >= dot(out, out)) out = d;
      }
      const vec3 at = centre + out;
      if (dot(out, out) == 0) out = {k_unit, 0, 0};
      const vec3 spread = gen.cube(1500);
      const vec3 p = at + with_length(out + with_length(spread, length_256(out) / 1024), distance);
      i64 clearance = INT64_MAX;
      for (const atom& a : s.atoms) clearance = std::min(clearance, dot(p - a.pos, p - a.pos));
      if (clearance > best_clearance) {
        best_clearance = clearance;
        best = p;
      }
    }
    return best;
  };
  const vec3 ion = surface_point(4500);
  add_atom(s, "CA  ", "CA", residues + 1, " CA", ion, 1500, true);
  for (int w = 0; w < k_waters; ++w) {
    const i64 distance = gen.range(4000, 6000);
    const vec3 water = surface_point(distance);
    const auto bfactor = static_cast<int>(gen.range(2500, 5000));
    add_atom(s, " O  ", "O", residues + 2 + w, "HOH", water, bfactor, true);
  }
  return s;
}

constexpr i64 k_quat_w = 10'000;  // vector parts of s give a turn of 2*atan(s / k_quat_w)
constexpr int k_motion_tries = 12;

void move_atom(std::vector<atom>& atoms, int index, const rotation& r, vec3 pivot) {
  auto& a = atoms[static_cast<std::size_t>(index)];
  a.pos = rotate_about(r, pivot, a.pos);
}

// A rigid turn of residues first..last about a pivot CA (hinge atoms aside), and the closest
// approach it would bring a moved CA to a CA that stays, over pairs at least 3 residues apart.
struct motion {
  int first = 0, last = -1;
  vec3 pivot;
  rotation turn;
};

i64 closest_contact(const std::vector<atom>& atoms, const structure& s, const motion& m) {
  const int residues = static_cast<int>(s.residues.size());
  i64 closest = INT64_MAX;
  for (int r = m.first; r <= m.last; ++r) {
    const vec3 moved = rotate_about(m.turn, m.pivot, ca_of(atoms, s, r));
    for (int f = 1; f <= residues; ++f) {
      if ((f >= m.first && f <= m.last) || (f > r - 3 && f < r + 3)) continue;
      const vec3 d = moved - ca_of(atoms, s, f);
      closest = std::min(closest, dot(d, d));
    }
  }
  return closest;
}

// Of a few random motions, the first that keeps moved CAs 4 A from the others, else the one that
// comes closest to doing so.
template <typename Draw>
motion clear_motion(const std::vector<atom>& atoms, const structure& s, Draw draw) {
  motion best;
  i64 best_contact = -1;
  for (int attempt = 0; attempt < k_motion_tries && best_contact < k_ca_clear * k_ca_clear;
       ++attempt) {
    const motion m = draw();
    const i64 contact = closest_contact(atoms, s, m);
    if (contact > best_contact) {
      best_contact = contact;
      best = m;
    }
  }
  return best;
}

// Turns residues a+1..b-1 (with C, O of a and N of b) about the axis through CA a and CA b: every
// bond length is kept, only the angles at the two hinges change.
void random_crankshaft(std::vector<atom>& atoms, const structure& s, rng& gen, int min_len,
                       int max_len, i64 max_turn) {
  const int residues = static_cast<int>(s.residues.size());
  if (residues < 3) return;
  const motion m = clear_motion(atoms, s, [&] {
    const int len = std::min(static_cast<int>(gen.range(min_len, max_len)), residues - 1);
    const int a = static_cast<int>(gen.range(1, residues - len));
    const i64 turn = gen.range(-max_turn, max_turn);
    const vec3 pivot = ca_of(atoms, s, a);
    const vec3 axis = div_round(scale(unit(ca_of(atoms, s, a + len) - pivot), turn), k_unit);
    return motion{a + 1, a + len - 1, pivot, make_rotation(k_quat_w, axis)};
  });
  const auto& ra = s.residues[static_cast<std::size_t>(m.first - 2)];
  const auto& rb = s.residues[static_cast<std::size_t>(m.last)];
  move_atom(atoms, ra.first + k_atom_c, m.turn, m.pivot);
  move_atom(atoms, ra.first + k_atom_o, m.turn, m.pivot);
  for (int i = ra.first + ra.count; i < rb.first; ++i) move_atom(atoms, i, m.turn, m.pivot);
  move_atom(atoms, rb.first + k_atom_n, m.turn, m.pivot);
}

// Swings a chain end about the CA of a hinge residue h near it: residues before h (and N of h), or
// after h (and C, O of h).
void random_swing(std::vector<atom>& atoms, const structure& s, rng& gen, bool n_end) {
  const int residues = static_cast<int>(s.residues.size());
  const motion m = clear_motion(atoms, s, [&] {
    const auto back = static_cast<int>(gen.range(6, 20));
    const int h = n_end ? back : residues + 1 - back;
    const vec3 v = gen.cube(3000);
    return n_end ? motion{1, h - 1, ca_of(atoms, s, h), make_rotation(k_quat_w, v)}
                 : motion{h + 1, residues, ca_of(atoms, s, h), make_rotation(k_quat_w, v)};
  });
  if (n_end) {
    const auto& rh = s.residues[static_cast<std::size_t>(m.last)];
    for (int i = 0; i < rh.first; ++i) move_atom(atoms, i, m.turn, m.pivot);
    move_atom(atoms, rh.first + k_atom_n, m.turn, m.pivot);
  } else {
    const auto& rh = s.residues[static_cast<std::size_t>(m.first - 2)];
    move_atom(atoms, rh.first + k_atom_c, m.turn, m.pivot);
    move_atom(atoms, rh.first + k_atom_o, m.turn, m.pivot);
    for (int i = rh.first + rh.count; i < s.chain_atoms; ++i) move_atom(atoms, i, m.turn, m.pivot);
  }
}

// Model m > 1: the first model moved into one of a few conformational states, then its own segment
// motions, a smooth displacement along the chain, thermal jitter and a small drift of the whole.
std::vector<atom> perturb(const structure& base, u64 seed, int model) {
  std::vector<atom> atoms = base.atoms;
  rng gen(stream_seed(seed, 2, static_cast<u64>(model)));
  const int residues = static_cast<int>(base.residues.size());

  rng state_gen(stream_seed(seed, 3, gen.below(k_states)));
  for (int k = 0; k < 2; ++k) random_crankshaft(atoms, base, state_gen, 12, 50, 2700);
  for (int k = 0; k < 2; ++k) random_crankshaft(atoms, base, gen, 6, 30, 1500);
  if (residues > 20) {
    random_swing(atoms, base, gen, true);
    random_swing(atoms, base, gen, false);
  }

  constexpr int k_knot_spacing = 12;
  std::vector<vec3> knots(static_cast<std::size_t>(residues / k_knot_spacing + 2));
  for (auto& k : knots) k = gen.cube(400);
  for (int r = 0; r < residues; ++r) {
    const auto knot = static_cast<std::size_t>(r / k_knot_spacing);
    const i64 t = r % k_knot_spacing;
    const vec3 shift = div_round(scale(knots[knot], k_knot_spacing - t) + scale(knots[knot + 1], t),
                                 k_knot_spacing);
    const auto& span = base.residues[static_cast<std::size_t>(r)];
    for (int i = span.first; i < span.first + span.count; ++i) {
      auto& a = atoms[static_cast<std::size_t>(i)];
      a.pos = a.pos + shift;
    }
  }
  for (auto& a : atoms) a.pos = a.pos + gen.cube(25);

  vec3 centre{};
  for (const auto& a : atoms) centre = centre + a.pos;
  centre = div_round(centre, static_cast<i64>(atoms.size()));
  const rotation drift = make_rotation(k_quat_w, gen.cube(250));
  const vec3 shift = gen.cube(800);
  for (auto& a : atoms) a.pos = rotate_about(drift, centre, a.pos) + shift;
  return atoms;
}

// The file collects in a string that goes to standard output in blocks of about 1 MB; a failed
// write ends the program with status 1.
void emit(std::string& out, bool last = false) {
  if (out.size() < (std::size_t{1} << 20) && !last) return;
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fputs("make_ensemble: cannot write standard output\n", stderr);
    std::exit(1);
  }
  out.clear();
}

// An 80-column record, blank beyond what is written into it.
class record {
 public:
  explicit record(std::string_view head) {
    line_.fill(' ');
    text(1, head);
  }
  void text(int column, std::string_view s) {
    for (std::size_t k = 0; k < s.size() && column - 1 + static_cast<int>(k) < k_width; ++k)
      line_[static_cast<std::size_t>(column - 1) + k] = s[k];
  }
  void right(int last, std::string_view s) { text(last - static_cast<int>(s.size()) + 1, s); }
  void integer(int last, i64 value) { right(last, std::to_string(value)); }
  // A count of 1/per_unit (100 or 1000) as a decimal with that many places, right-justified.
  void fixed(int last, i64 count, i64 per_unit) {
    const i64 magnitude = count < 0 ? -count : count;
    std::string digits = std::to_string(magnitude / per_unit);
    digits += '.';
    digits += std::to_string(per_unit + magnitude % per_unit).substr(1);
    right(last, digits);
    if (count < 0) text(last - static_cast<int>(digits.size()), "-");
  }
  void write(std::string& out) const {
    out.append(line_.data(), line_.size());
    out += '\n';
  }

 private:
  static constexpr int k_width = 80;
  std::array<char, k_width> line_{};
};

void write_atom(std::string& out, int serial, const atom& a) {
  for (const i64 c : {a.pos.x, a.pos.y, a.pos.z}) {
    if (c < -999'999 || c > 9'999'999) {  // the 8.3 field holds -999.999 to 9999.999
      std::fputs("make_ensemble: a coordinate does not fit its field\n", stderr);
      std::exit(1);
    }
  }
  record r(a.hetero ? "HETATM" : "ATOM  ");
  r.integer(11, serial);
  r.text(13, a.name);
  r.text(18, a.residue_name);
  r.text(22, "A");
  r.integer(26, a.residue);
  r.fixed(38, a.pos.x, 1000);
  r.fixed(46, a.pos.y, 1000);
  r.fixed(54, a.pos.z, 1000);
  r.fixed(60, 100, 100);
  r.fixed(66, a.bfactor, 100);
  r.right(78, a.element);
  r.write(out);
}

void write_model(std::string& out, int model, const structure& base, const std::vector<atom>& atoms,
                 bool ca_only) {
  record head("MODEL");
  head.integer(14, model);
  head.write(out);
  int serial = 0;
  for (int i = 0; i < base.chain_atoms; ++i) {
    const atom& a = atoms[static_cast<std::size_t>(i)];
    if (ca_only && a.name != " CA ") continue;
    write_atom(out, ++serial, a);
  }
  const atom& last = atoms[static_cast<std::size_t>(base.chain_atoms - 1)];
  record ter("TER");
  ter.integer(11, ++serial);
  ter.text(18, last.residue_name);
  ter.text(22, "A");
  ter.integer(26, last.residue);
  ter.write(out);
  if (!ca_only) {
    for (std::size_t i = static_cast<std::size_t>(base.chain_atoms); i < atoms.size(); ++i)
      write_atom(out, ++serial, atoms[i]);
  }
  record("ENDMDL").write(out);
}

struct options {
  int models = 10;
  int residues = 214;
  u64 seed = 1;
  bool ca_only = false;
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: make_ensemble [--models N (1-99999)] [--residues R (1-2000)] [--ca-only]"
      " [--seed S]\n",
      stderr);
  std::exit(2);
}

template <typename T>
T parse_number(const char* text, T lo, T hi) {
  const std::string_view s(text);
  T value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size() || value < lo || value > hi) usage();
  return value;
}

options parse(int argc, char** argv) {
  options o;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg(argv[k]);
    const bool has_value = k + 1 < argc;
    if (arg == "--ca-only") {
      o.ca_only = true;
    } else if (arg == "--models" && has_value) {
      o.models = parse_number<int>(argv[++k], 1, k_max_models);
    } else if (arg == "--residues" && has_value) {
      o.residues = parse_number<int>(argv[++k], 1, k_max_residues);
    } else if (arg == "--seed" && has_value) {
      o.seed = parse_number<u64>(argv[++k], 0, UINT64_MAX);
    } else {
      usage();
    }
  }
  return o;
}

void write_header(std::string& out, const options& o) {
  record("HEADER    DE NOVO PROTEIN").write(out);
  record title("TITLE     SYNTHETIC ENSEMBLE OF A ");
  title.text(35, std::to_string(o.residues) + "-RESIDUE CHAIN");
  title.write(out);
  record("REMARK   1 CREATED WITH MAKE_ENSEMBLE").write(out);
  record remark("REMARK   1 ");
  remark.text(12, "MODELS " + std::to_string(o.models) + ", RESIDUES " +
                      std::to_string(o.residues) + ", SEED " + std::to_string(o.seed) +
                      (o.ca_only ? ", CA ONLY" : ", ALL HEAVY ATOMS"));
  remark.write(out);
  record nummdl("NUMMDL    ");
  nummdl.text(11, std::to_string(o.models));
  nummdl.write(out);
  record("CRYST1    1.000    1.000    1.000  90.00  90.00  90.00 P 1           1").write(out);
}

}  // namespace

int run(int argc, char** argv) {
  const options o = parse(argc, argv);
  const structure base = build_base(o.residues, o.seed);
  std::string out;
  write_header(out, o);
  for (int m = 1; m <= o.models; ++m) {
    write_model(out, m, base, m == 1 ? base.atoms : perturb(base, o.seed, m), o.ca_only);
    emit(out);
  }
  record("END").write(out);
  emit(out, true);
  return 0;
}

}  // namespace segdrms

int main(int argc, char** argv) { return segdrms::run(argc, argv); }

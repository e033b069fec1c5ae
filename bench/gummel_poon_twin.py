"""The Gummel-Poon card of ngspice that carries a korvel model's physics, for
the benchmark circuits' ngspice twins (bench/make_circuits, bench/step_count).

IS = ISAT0 BN0, BF = BN0, BR = BI0, NF = NR = M0 scaled so that ngspice's
thermal voltage (k/q) equals the plug-in's (8.616e-5 V/K), VAF = VEARLY,
RB = RB0 + RB, RC, RE, CJE/VJE/MJE = C0_BE/VDIFF_BE/ALPHA_BE, CJC/VJC/MJC
likewise, TF = TAU_BE / BN0 and TR = TAU_BC / BI0 (the plug-in's diffusion
charge is TAU_BE times the base current, Gummel-Poon's TF times the transport
current). A free-wheeling diode (TYPE_FWD = 1) becomes a diode card NAME_fwd
with IS = ISAT0_FWD, N = M0_FWD scaled likewise, RS = RB0_FWD.
"""

K_PLUGIN = 8.616e-05
K_NGSPICE = 1.380649e-23 / 1.602176634e-19


def gummel_poon_cards(name, p):
    """The .model lines for the korvel parameters p (numbers, every key above present)."""
    kind = "pnp" if p["TYPE_BJT"] == -1 else "npn"
    n = p["M0"] * K_PLUGIN / K_NGSPICE
    cards = [f".model {name} {kind} IS={p['ISAT0'] * p['BN0']:g} BF={p['BN0']:g} BR={p['BI0']:g} "
             f"NF={n:.10g} NR={n:.10g} VAF={p['VEARLY']:g} RB={p['RB0'] + p['RB']:g} RC={p['RC']:g} "
             f"RE={p['RE']:g} CJE={p['C0_BE']:g} VJE={p['VDIFF_BE']:g} MJE={p['ALPHA_BE']:g} "
             f"CJC={p['C0_BC']:g} VJC={p['VDIFF_BC']:g} MJC={p['ALPHA_BC']:g} TF={p['TAU_BE'] / p['BN0']:g} "
             f"TR={p['TAU_BC'] / p['BI0']:g}"]
    if p.get("TYPE_FWD") == 1:
        nf = p["M0_FWD"] * K_PLUGIN / K_NGSPICE
        cards.append(f".model {name}_fwd d IS={p['ISAT0_FWD']:g} N={nf:.10g} RS={p['RB0_FWD']:g}")
    return cards

# make demo-ngspice: the half-bridge example in ngspice 46 with korvel.osdi
# (build/ngspice-osdi) beside korvel-sim's run of it, both drawn by
# korvel-sim plot into $(BUILD_DIR)/demo-ngspice. ngspice's copy differs in
# two ways, each for a reason of ngspice's: it leaves out the three
# TEMPAMB/TEMP0/TEMPJNCT0 fields that restate their default (an OSDI
# parameter cannot be the name TEMP), and it integrates with Gear-2 (with the
# trapezoidal rule korvel's capacitor currents ring after each edge). Both
# run the example's 1 ms.
.PHONY: demo-ngspice
DEMO_NGSPICE := $(BUILD_DIR)/demo-ngspice
demo-ngspice: build
	@mkdir -p $(DEMO_NGSPICE)
	sed -e 's/ TEMPAMB=TEMP TEMP0=TEMP TEMPJNCT0=TEMP//' -e '/^\.save/d' \
	  -e 's/^\.end$$/.options method=gear\n.end/' $(KORVEL_ROOT)/examples/half_bridge.cir > $(DEMO_NGSPICE)/half_bridge.cir
	sed -e '/^\.save/d' $(KORVEL_ROOT)/examples/half_bridge.cir \
	  > $(DEMO_NGSPICE)/half_bridge_korvel_sim.cir
	cd $(DEMO_NGSPICE) && $(BUILD_DIR)/ngspice-osdi -b -r ngspice.raw half_bridge.cir > ngspice.log 2>&1
	$(BUILD_DIR)/korvel-sim run $(DEMO_NGSPICE)/half_bridge_korvel_sim.cir --out $(DEMO_NGSPICE)/korvel-sim
	$(BUILD_DIR)/korvel-sim plot $(DEMO_NGSPICE)/ngspice.raw 'v(sw)' 'i(vdc)' \
	  -o $(DEMO_NGSPICE)/half_bridge_ngspice.png --title 'half-bridge in ngspice 46 + korvel.osdi'
	$(BUILD_DIR)/korvel-sim plot $(DEMO_NGSPICE)/korvel-sim/tran.raw 'v(sw)' 'i(vdc)' \
	  -o $(DEMO_NGSPICE)/half_bridge_korvel_sim.png --title 'half-bridge in korvel-sim'
	@echo "plots in $(DEMO_NGSPICE)"

# make bench-osdi: ngspice with korvel.osdi against ngspice with its own
# Gummel-Poon transistor on bench/circuits, the same ngspice 46 on both sides
# (bench/osdi_compare; OSDI_COMPARE_OPTIONS=... go to it).
.PHONY: bench-osdi
OSDI_COMPARE_OPTIONS ?=
bench-osdi: build
	$(KORVEL_ROOT)/bench/osdi_compare --build $(BUILD_DIR) $(OSDI_COMPARE_OPTIONS)

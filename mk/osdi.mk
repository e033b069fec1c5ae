# make demo-ngspice: the half-bridge example in ngspice 46 with korvel.osdi
# (build/ngspice-osdi) beside korvel-sim's run of it, both drawn by
# korvel-sim plot into $(BUILD_DIR)/demo-ngspice. ngspice cannot take a
# parameter given as the name TEMP, so its copy leaves out the three
# TEMPAMB/TEMP0/TEMPJNCT0 fields whose default they restate.
.PHONY: demo-ngspice
demo-ngspice: build
	@mkdir -p $(BUILD_DIR)/demo-ngspice
	sed -e 's/ TEMPAMB=TEMP TEMP0=TEMP TEMPJNCT0=TEMP//' -e '/^\.save/d' $(KORVEL_ROOT)/examples/half_bridge.cir \
	  > $(BUILD_DIR)/demo-ngspice/half_bridge.cir
	cd $(BUILD_DIR)/demo-ngspice && $(BUILD_DIR)/ngspice-osdi -b -r ngspice.raw half_bridge.cir > ngspice.log 2>&1
	$(BUILD_DIR)/korvel-sim run $(KORVEL_ROOT)/examples/half_bridge.cir --out $(BUILD_DIR)/demo-ngspice/korvel-sim
	$(BUILD_DIR)/korvel-sim plot $(BUILD_DIR)/demo-ngspice/ngspice.raw 'v(sw)' 'i(vdc)' \
	  -o $(BUILD_DIR)/demo-ngspice/half_bridge_ngspice.png --title 'half-bridge in ngspice 46 + korvel.osdi'
	$(BUILD_DIR)/korvel-sim plot $(BUILD_DIR)/demo-ngspice/korvel-sim/tran.raw 'v(sw)' 'i(vdc)' \
	  -o $(BUILD_DIR)/demo-ngspice/half_bridge_korvel_sim.png --title 'half-bridge in korvel-sim'
	@echo "plots in $(BUILD_DIR)/demo-ngspice"

# make examples: run every example of examples/ and draw its plot into
# $(BUILD_DIR)/examples (scripts/examples.sh).
.PHONY: examples
examples: build
	$(KORVEL_ROOT)/scripts/examples.sh $(BUILD_DIR) $(BUILD_DIR)/examples

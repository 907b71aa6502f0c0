// The clocks module's lf-clocks script; it is sealed into the module and replaced when its view lands.

// The clocks module's lf-clocks-data script; it is sealed into the module and replaced when its view lands.

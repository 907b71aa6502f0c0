// The weather module's lf-weather script; it is sealed into the module and replaced when its view lands.

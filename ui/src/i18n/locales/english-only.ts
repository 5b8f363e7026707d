// The newer texts (the tunnel settings and the connect hints): only English
// and Russian carry them; the other nine languages show them in English.
const newerPrefixes = ['client_profile', 'cipher_', 'mesh_route_', 'tunnel_legs', 'tcp_flow_idle_timeout', 'connect_hint_'];

export const isNewerKey = (key: string) => newerPrefixes.some((p) => key.startsWith(p));

// Blocks, a labelled block merged into the first, and an object attribute.
log {
  level  = "debug"
  format = "json"
}
log "file" {
  path = "/var/log/tessaly.log"
}
nameserver = { port = 5353, proto = "tcp" }
dry { run = true }
requeue = "90s" # a comment
ratio = 0.5
tags = [
  "a",
  "b", /* trailing comma */
]
greeting = "say \"hi\" # not a comment"
